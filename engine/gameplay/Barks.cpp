// Barks: the definitions, the speakers' voices, and the trigger's tests in their order.
#include "gameplay/Barks.h"

#include <algorithm>

#include <glm/geometric.hpp>

#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"

namespace kx {

namespace {

const std::string kDefaultVoice = "default";
const std::string kNoName;

BarkResult Refuse(BarkStats& stats, std::string_view reason) {
    ++stats.skipped;
    const auto it = stats.reasons.find(reason);
    if (it != stats.reasons.end()) ++it->second;
    else stats.reasons.emplace(reason, 1);
    BarkResult result;
    result.reason = reason;
    return result;
}

bool Contains(const std::vector<std::int32_t>& list, std::int32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// When no fresh line is left, the list restarts with only the last line used, and every eligible
// line but that one is a candidate (a single eligible line always is).
void RestartedCandidates(const std::vector<std::int32_t>& recent, const std::vector<std::int32_t>& eligible,
                         std::vector<std::int32_t>& out) {
    out.clear();
    for (const std::int32_t i : eligible)
        if (eligible.size() == 1 || recent.empty() || i != recent.back()) out.push_back(i);
}

SayOptions BarkSayOptions(const BarkDefinition& d, const BarkLine& line, const std::string& name,
                          const std::string& event, entt::entity addressee) {
    SayOptions o;
    o.text = line.text;
    o.file = line.file;
    o.duration = line.duration;
    o.volume = d.volume;
    o.subtitle = d.subtitle;
    o.bubble = d.bubble;
    o.priority = d.priority;
    o.interrupt = d.interrupt;
    o.range = d.range;
    o.name = name;
    o.to = addressee;
    o.mood = line.mood.empty() ? d.mood : line.mood;
    o.mood_amount = 1.0f;
    o.tag = event;
    o.voice.clear();
    o.pitch = 0.0f;
    return o;
}

} // namespace

double FaceSpeechVoice::Clock() const { return speech_.clock; }

std::int32_t FaceSpeechVoice::Say(Scene& scene, AudioSystem* audio, entt::entity speaker, const SayOptions& options) {
    return speech_.Say(scene, audio, speaker, options);
}

bool FaceSpeechVoice::LineStatus(entt::entity speaker, kx::LineStatus& out) const {
    return speech_.LineStatus(speaker, out);
}

void Barks::Define(const BarkDefinition& definition) {
    const auto key = std::make_pair(definition.voice, definition.event);
    const auto it = definitions.find(key);
    if (it == definitions.end()) {
        definitions.emplace(key, definition);
        return;
    }
    BarkDefinition& stored = it->second;
    std::vector<BarkLine> lines = std::move(stored.lines);
    lines.insert(lines.end(), definition.lines.begin(), definition.lines.end());
    std::vector<std::int32_t> recent = std::move(stored.recent);
    const double lastSaid = stored.lastSaid;
    stored = definition;
    stored.lines = std::move(lines);
    stored.recent = std::move(recent);
    stored.lastSaid = lastSaid;
}

bool Barks::Has(const std::string& voice, const std::string& event) const {
    return definitions.contains(std::pair<std::string_view, std::string_view>(voice, event));
}

void Barks::SetVoice(entt::entity speaker, const std::string& voice, const std::string& displayName) {
    if (voice.empty()) voices.erase(speaker);
    else voices[speaker] = {voice, displayName};
}

const std::string& Barks::VoiceOf(entt::entity speaker) const {
    const auto it = voices.find(speaker);
    return it == voices.end() ? kDefaultVoice : it->second.voice;
}

const std::string& Barks::DisplayNameOf(entt::entity speaker) const {
    const auto it = voices.find(speaker);
    return it == voices.end() ? kNoName : it->second.name;
}

const BarkStats* Barks::StatsOf(const std::string& event) const {
    const auto it = stats.find(event);
    return it == stats.end() ? nullptr : &it->second;
}

void Barks::Reset() {
    definitions.clear();
    voices.clear();
    spokenAt.clear();
    lineSaidAt.clear();
    active.clear();
    stats.clear();
    lastBark = -1e9;
}

float Barks::NextUniform() { return float(random() >> 8) * (1.0f / 16777216.0f); }

BarkDefinition* Barks::DefinitionFor(entt::entity speaker, const std::string& event) {
    using Key = std::pair<std::string_view, std::string_view>;
    auto it = definitions.find(Key(VoiceOf(speaker), event));
    if (it == definitions.end()) it = definitions.find(Key(kDefaultVoice, event));
    if (it == definitions.end() || it->second.lines.empty()) return nullptr;
    return &it->second;
}

void Barks::PruneActive(const BarkVoice& speech) {
    std::erase_if(active, [&](const ActiveBark& a) {
        LineStatus status;
        return !speech.LineStatus(a.speaker, status) || status.id != a.lineId;
    });
}

float Barks::HearingDistance(const Scene& scene, entt::entity speaker, const glm::vec3& listener) const {
    const glm::vec3 at(scene.WorldMatrix(speaker)[3]);
    float d = noLocalListener ? 1e9f : glm::distance(listener, at);
    for (const glm::vec3& p : listeners) d = std::min(d, glm::distance(p, at));
    return d;
}

bool Barks::CrowdAllows(entt::entity speaker, double now) const {
    const bool barking =
        std::any_of(active.begin(), active.end(), [&](const ActiveBark& a) { return a.speaker == speaker; });
    if (barking) return true;
    return std::int32_t(active.size()) < settings.max_at_once && now - lastBark >= settings.gap;
}

void Barks::EligibleLines(const BarkDefinition& d, const BarkCondition& condition, entt::entity speaker,
                          std::vector<std::int32_t>& out) const {
    out.clear();
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        const std::int32_t when = d.lines[i].when;
        if (when == 0 || !condition || condition(when, speaker)) out.push_back(std::int32_t(i));
    }
}

void Barks::FreshCandidates(const BarkDefinition& d, const std::vector<std::int32_t>& eligible, double now,
                            std::vector<std::int32_t>& out) const {
    out.clear();
    for (const std::int32_t i : eligible) {
        if (Contains(d.recent, i)) continue;
        const auto said = lineSaidAt.find(d.lines[i].text);
        if (said != lineSaidAt.end() && now - said->second < settings.repeat) continue;
        out.push_back(i);
    }
}

std::int32_t Barks::PickWeighted(const BarkDefinition& d, const std::vector<std::int32_t>& candidates) {
    float total = 0.0f;
    for (const std::int32_t i : candidates) total += std::max(0.0f, d.lines[i].weight);
    float r = NextUniform() * total;
    for (const std::int32_t i : candidates) {
        r -= std::max(0.0f, d.lines[i].weight);
        if (r <= 0.0f) return i;
    }
    return candidates.front();
}

void Barks::RecordBark(BarkDefinition& d, std::int32_t index, entt::entity speaker, const std::string& event,
                       std::int32_t lineId, double now) {
    d.recent.push_back(index);
    spokenAt[{speaker, event}] = now;
    d.lastSaid = now;
    lastBark = now;
    lineSaidAt[d.lines[index].text] = now;
    std::erase_if(active, [&](const ActiveBark& a) { return a.speaker == speaker; });
    active.push_back({speaker, lineId});
    BarkStats& s = stats[event];
    ++s.said;
    s.last = d.lines[index].text;
}

BarkResult Barks::Trigger(Scene& scene, AudioSystem* audio, FaceSpeech& speech, entt::entity speaker,
                          const std::string& event, const BarkCondition& condition, const glm::vec3& listener,
                          entt::entity addressee) {
    FaceSpeechVoice voice(speech);
    return Trigger(scene, audio, voice, speaker, event, condition, listener, addressee);
}

BarkResult Barks::Trigger(Scene& scene, AudioSystem* audio, BarkVoice& speech, entt::entity speaker,
                          const std::string& event, const BarkCondition& condition, const glm::vec3& listener,
                          entt::entity addressee) {
    auto found = this->stats.find(event);
    if (found == this->stats.end()) found = this->stats.emplace(event, BarkStats{}).first;
    BarkStats& stats = found->second;
    if (!scene.registry.valid(speaker)) return Refuse(stats, "invalid");
    const double now = speech.Clock();
    BarkDefinition* d = DefinitionFor(speaker, event);
    if (!d) return Refuse(stats, "none");
    PruneActive(speech);
    if (HearingDistance(scene, speaker, listener) > settings.hearing) return Refuse(stats, "far");
    const auto spoken = spokenAt.find(std::pair<entt::entity, std::string_view>(speaker, event));
    if (spoken != spokenAt.end() && now - spoken->second < d->cooldown) return Refuse(stats, "cooldown");
    if (now - d->lastSaid < d->voice_cooldown) return Refuse(stats, "voice_cooldown");
    if (d->when != 0 && condition && !condition(d->when, speaker)) return Refuse(stats, "condition");
    if (d->chance < 1.0f && NextUniform() > d->chance) return Refuse(stats, "chance");
    if (!CrowdAllows(speaker, now)) return Refuse(stats, "crowd");
    EligibleLines(*d, condition, speaker, eligible_);
    if (eligible_.empty()) return Refuse(stats, "condition");
    FreshCandidates(*d, eligible_, now, candidates_);
    const bool restart = candidates_.empty();
    if (restart) RestartedCandidates(d->recent, eligible_, candidates_);
    const std::int32_t index = PickWeighted(*d, candidates_);
    const BarkLine& line = d->lines[index];
    const std::int32_t id =
        speech.Say(scene, audio, speaker, BarkSayOptions(*d, line, DisplayNameOf(speaker), event, addressee));
    if (id == 0) return Refuse(stats, "busy");
    // A refused line changes nothing, so the restart of the used lines waits for a bark said.
    if (restart) {
        const bool hadLast = !d->recent.empty();
        const std::int32_t last = hadLast ? d->recent.back() : 0;
        d->recent.clear();
        if (hadLast) d->recent.push_back(last);
    }
    RecordBark(*d, index, speaker, event, id, now);
    return {true, line.text, {}, id};
}

} // namespace kx
