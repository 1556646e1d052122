// Spoken lines: priorities against the speaker's current line, the voice and its recording, the
// mouth track, the line message for the other players, and the lines' status.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "audio/AudioSystem.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr std::int32_t kVoiceBus = 0;
// Say by itself can replace a received line only with a priority at least this high. Received
// lines replace one another, because SayJson also sets interrupt.
constexpr std::int32_t kReceivedLinePriority = 1048576;

// A fixed set, independent of the locale: the file names made by VoiceKey must come out the same
// on every machine.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A voice name is one folder name: no "..", no separator, no root or drive.
bool IsSafeVoiceName(const std::string& voice) {
    if (voice.find("..") != std::string::npos) return false;
    if (voice.find_first_of("/\\:") != std::string::npos) return false;
    return !std::filesystem::path(voice).has_root_path();
}

std::string FirstExisting(const std::filesystem::path& folder, const std::string& key,
                          const std::vector<std::string>& extensions) {
    // The order of the extensions is the preference: the first one with an entry on disk wins.
    for (const std::string& extension : extensions) {
        const std::filesystem::path file = folder / (key + "." + extension);
        std::error_code error;
        if (std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found && !error)
            return file.string();
    }
    return {};
}

// Ties go to the lower index, and a sample with no weight above the first gives 0.
int StrongestViseme(const VisemeSample& s) {
    int best = 0;
    for (int v = 1; v < kVisemeCount; ++v)
        if (s.weights[v] > s.weights[best]) best = v;
    return best;
}

kx::LineStatus StatusOf(const SpokenLine& line) {
    kx::LineStatus status;
    const VisemeSample sample = SampleLipSync(line.Track(), line.time);
    status.id = line.id;
    status.text = line.text;
    status.file = line.file;
    status.tag = line.tag;
    status.viseme = VisemeName(StrongestViseme(sample));
    status.time = line.time;
    status.length = line.length;
    status.open = sample.open;
    status.loud = sample.loud;
    status.has_audio = line.voice_handle != 0;
    status.source = line.Track().source;
    return status;
}

// A missing key leaves the default in place. A value of the wrong type makes the JSON library
// throw, and that exception passes out through SayJson.
template <typename T>
void ReadKey(const nlohmann::json& message, const char* key, T& out) {
    const auto it = message.find(key);
    if (it != message.end()) out = it->get<T>();
}

// Copies just what was asked for; the id, the voice handle, the track and the length are filled in
// by Say and StartAudio.
void CopyRequest(const SayOptions& options, SpokenLine& line) {
    line.text = options.text;
    line.file = options.file;
    line.duration = options.duration;
    line.volume = options.volume;
    line.subtitle = options.subtitle;
    line.bubble = options.bubble;
    line.name = options.name;
    line.to = options.to;
    line.priority = options.priority;
    line.interrupt = options.interrupt;
    line.range = options.range;
    line.mood = options.mood;
    line.mood_amount = options.mood_amount;
    line.tag = options.tag;
    line.voice = options.voice;
    line.pitch = options.pitch;
}

} // namespace

// Runs of white space become one space and the ends are trimmed, so "  Hello\n  there " and "Hello
// there" find the same recording. Case and punctuation still count. Recordings are named by this
// key, so changing the collapsing or either constant orphans the existing files.
std::string VoiceKey(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    for (const char c : text) {
        if (!IsSpace(c)) collapsed.push_back(c);
        else if (!collapsed.empty() && collapsed.back() != ' ') collapsed.push_back(' ');
    }
    if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    std::uint64_t hash = 0x14650FB0739D0383ull;
    for (const char c : collapsed) {
        // Without the cast, a UTF-8 byte above 127 would be sign-extended where char is signed,
        // and the key would depend on the platform.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    // Sixteen hex digits, padded with zeros, and the terminator.
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    return key;
}

// Looks in this one voice's folder and nowhere else, so ChooseVoice can tell that a voice lacks a
// recording even when the shared folder has one.
std::string FaceSpeech::VoiceFileIn(const SayOptions& options, const std::string& voice) const {
    if (settings.voice_folder.empty() || options.text.empty() || !IsSafeVoiceName(voice)) return {};
    const std::filesystem::path folder =
        voice.empty() ? std::filesystem::path(settings.voice_folder) : std::filesystem::path(settings.voice_folder) / voice;
    return FirstExisting(folder, VoiceKey(options.text), settings.extensions);
}

std::string FaceSpeech::VoiceFile(const SayOptions& options, const std::string& voice) const {
    if (settings.voice_folder.empty() || options.text.empty() || !IsSafeVoiceName(voice)) return {};
    std::string found = VoiceFileIn(options, voice);
    // A named voice without its own recording falls back to the one directly in the voice folder.
    // An empty voice has already searched there.
    if (found.empty() && !voice.empty())
        found = FirstExisting(settings.voice_folder, VoiceKey(options.text), settings.extensions);
    return found;
}

void FaceSpeech::ReportLineEnd(std::int32_t id, bool interrupted) {
    if (on_line_ended) on_line_ended(id, interrupted);
}

void FaceSpeech::StopSpeaking(AudioSystem* audio, entt::entity entity) {
    const auto it = lines.find(entity);
    if (it == lines.end()) return;
    // The id and the flag are copied because the erase destroys the line. The report comes last,
    // so a handler that starts another line for this speaker finds the place free.
    const std::int32_t id = it->second.id;
    const bool interrupted = !it->second.ended;
    if (audio && it->second.voice_handle != 0) audio->StopLine(it->second.voice_handle);
    lines.erase(it);
    ReportLineEnd(id, interrupted);
}

bool FaceSpeech::MakeRoomForLine(AudioSystem* audio, entt::entity entity, const SayOptions& options) {
    const auto it = lines.find(entity);
    if (it == lines.end()) return true;
    const SpokenLine& current = it->second;
    // Against a current priority of 5, a request of 4 is refused, 5 gets in only with interrupt,
    // and 6 gets in either way.
    if (options.priority < current.priority || (options.priority == current.priority && !options.interrupt))
        return false;
    StopSpeaking(audio, entity);
    return true;
}

void FaceSpeech::ChooseVoice(entt::entity entity, const SayOptions& options, SpokenLine& line) const {
    const auto assigned = voices.find(entity);
    if (assigned == voices.end()) {
        // Zero, negative and NaN pitches all count as not set.
        if (!(line.pitch > 0.0f)) line.pitch = 1.0f;
        return;
    }
    const VoiceAssignment& a = assigned->second;
    if (line.voice.empty()) line.voice = a.voice;
    bool fallback = false;
    if (options.file.empty() && !a.fallback.empty() && !settings.voice_folder.empty() && !options.text.empty()) {
        // The fallback is taken only when it has the recording and the assigned voice doesn't; if
        // neither has it, the assigned voice stays.
        if (VoiceFileIn(options, a.voice).empty() && !VoiceFileIn(options, a.fallback).empty()) {
            line.voice = a.fallback;
            fallback = true;
        }
    }
    if (!(line.pitch > 0.0f)) line.pitch = fallback ? a.fallback_pitch : a.pitch;
    // An assignment may hold no usable pitch either, so 1 is the last resort.
    if (!(line.pitch > 0.0f)) line.pitch = 1.0f;
}

void FaceSpeech::NoteMissingLine(const SpokenLine& line) {
    // The list is capped and holds no duplicates, so a line repeated all session takes one entry.
    if (missing.size() >= kMostMissingLines) return;
    const MissingLine entry{line.text, line.voice};
    if (std::find(missing.begin(), missing.end(), entry) == missing.end()) missing.push_back(entry);
}

void FaceSpeech::StartAudio(AudioSystem* audio, entt::entity entity, SpokenLine& line) const {
    if (!audio || line.file.empty()) return;
    line.voice_handle = audio->PlayLine(line.file, line.volume, entity, kVoiceBus, line.pitch);
    // A handle of 0 means nothing plays; Say then builds a silent mouth track instead.
    if (line.voice_handle == 0) return;
    line.track = LoadLipSync(line.file);
    float length = audio->LineLength(line.voice_handle);
    if (!(length > 0.0f)) length = line.track->length;
    // A higher pitch plays faster: 3 s at pitch 1.5 lasts 2 s. The floor of 0.1 bounds the
    // quotient.
    line.length = length / std::max(0.1f, line.pitch);
}

nlohmann::json FaceSpeech::LineMessage(const SayOptions& options, const SpokenLine& line) const {
    nlohmann::json m = {{"text", line.text},
                        {"volume", line.volume},
                        {"subtitle", line.subtitle},
                        {"bubble", line.bubble},
                        {"priority", line.priority}};
    // The file from the request is sent, not line.file, which may be a path found in this
    // machine's voice folder; the receiver searches its own with the text and voice.
    if (!options.file.empty()) m["file"] = options.file;
    if (!line.voice.empty()) m["voice"] = line.voice;
    if (line.pitch != 1.0f) m["pitch"] = line.pitch;
    if (line.duration > 0.0f) m["duration"] = line.duration;
    if (!line.name.empty()) m["name"] = line.name;
    if (!line.mood.empty()) {
        m["mood"] = line.mood;
        m["mood_amount"] = line.mood_amount;
    }
    if (line.range > 0.0f) m["range"] = line.range;
    if (!line.tag.empty()) m["tag"] = line.tag;
    if (line.to != entt::null && net_id_of) {
        // Entity handles mean nothing to another player, so the target travels as a net id and is
        // left out when it has none.
        const std::int32_t id = net_id_of(line.to);
        if (id != 0) m["to"] = id;
    }
    return m;
}

std::int32_t FaceSpeech::Say(Scene& scene, AudioSystem* audio, entt::entity entity, const SayOptions& options) {
    if (entity == entt::null || !scene.registry.valid(entity)) return 0;
    if (!MakeRoomForLine(audio, entity, options)) return 0;
    SpokenLine line;
    // The id is spent even if the line turns out empty below, so ids rise but may have gaps.
    line.id = static_cast<std::int32_t>(next_line_id++);
    CopyRequest(options, line);
    ChooseVoice(entity, options, line);
    if (line.file.empty() && !settings.voice_folder.empty() && !line.text.empty()) {
        line.file = VoiceFile(options, line.voice);
        if (line.file.empty()) NoteMissingLine(line);
    }
    StartAudio(audio, entity, line);
    if (line.voice_handle == 0) {
        if (!line.text.empty()) line.own_track = LipSyncFromText(line.text, line.duration);
        else if (!line.file.empty()) line.own_track = *LoadLipSync(line.file);
        else return 0;
        // The track lives inside the line, which is moved into the map below; a pointer to this
        // local's own_track would dangle.
        line.track = nullptr;
        line.length = line.own_track.length;
    }
    GetOrCreateFace(scene, entity, true);
    const std::int32_t id = line.id;
    const auto stored = lines.insert_or_assign(entity, std::move(line)).first;
    // Called after the line is stored, so the handler can look it up. The id was copied beforehand
    // because the line has been moved from.
    if (on_line_started) on_line_started(entity, LineMessage(options, stored->second));
    return id;
}

std::int32_t FaceSpeech::SayJson(Scene& scene, AudioSystem* audio, entt::entity entity, const nlohmann::json& message) {
    SayOptions options;
    ReadKey(message, "text", options.text);
    ReadKey(message, "file", options.file);
    ReadKey(message, "duration", options.duration);
    ReadKey(message, "volume", options.volume);
    ReadKey(message, "subtitle", options.subtitle);
    ReadKey(message, "bubble", options.bubble);
    ReadKey(message, "name", options.name);
    ReadKey(message, "priority", options.priority);
    ReadKey(message, "mood", options.mood);
    ReadKey(message, "mood_amount", options.mood_amount);
    ReadKey(message, "range", options.range);
    ReadKey(message, "tag", options.tag);
    ReadKey(message, "voice", options.voice);
    ReadKey(message, "pitch", options.pitch);
    const auto to = message.find("to");
    if (to != message.end() && entity_of_net_id) options.to = entity_of_net_id(to->get<std::int32_t>());
    // These two override whatever the message said, so the sender's choice to speak isn't refused
    // over a line of ordinary priority here.
    options.interrupt = true;
    options.priority = kReceivedLinePriority;
    // The start hook is taken out while Say runs; otherwise a received line would be announced
    // again as if it had begun here.
    auto started = std::move(on_line_started);
    on_line_started = nullptr;
    std::int32_t id = 0;
    try {
        id = Say(scene, audio, entity, options);
    } catch (...) {
        // Restored on the error path too, or one bad line would silence the hook for the rest of
        // the session.
        on_line_started = std::move(started);
        throw;
    }
    on_line_started = std::move(started);
    return id;
}

bool FaceSpeech::LineStatus(entt::entity entity, kx::LineStatus& out) const {
    const auto it = lines.find(entity);
    // An ended line can still be in the map, but it counts as not speaking.
    if (it == lines.end() || it->second.ended) return false;
    out = StatusOf(it->second);
    return true;
}

std::vector<std::pair<entt::entity, kx::LineStatus>> FaceSpeech::ListLines() const {
    std::vector<std::pair<entt::entity, kx::LineStatus>> list;
    for (const auto& [entity, line] : lines)
        if (!line.ended) list.emplace_back(entity, StatusOf(line));
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second.id < b.second.id; });
    return list;
}

} // namespace kx
