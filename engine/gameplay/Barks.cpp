// Barks: the definitions, the speakers' voices, and the trigger's tests in their order.
#include "gameplay/Barks.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include <glm/geometric.hpp>

#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"

namespace kx {

namespace {

const std::string kDefaultVoice = "default";
const std::string kNoName;

// The reason words, in the order of Barks::Lookup::Reason.
constexpr std::string_view kReasonWords[] = {"invalid", "none",      "far",   "cooldown", "voice_cooldown",
                                             "condition", "chance", "crowd", "busy"};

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

// The speaker's world position: the translation of its world matrix, which for an entity without
// a parent is its own position (the rotation need not be composed for it).
glm::vec3 SpeakerPosition(const Scene& scene, entt::entity speaker) {
    const Transform* t = scene.registry.try_get<Transform>(speaker);
    if (t && !scene.registry.try_get<Parent>(speaker)) return t->position;
    return glm::vec3(scene.WorldMatrix(speaker)[3]);
}

// The square of the distance a dedicated server's camera stands at, 1e9 m: its square root is
// 1e9 exactly, so the squared nearest listener compares as the nearest distance would.
constexpr float kUnheardSquared = 1e18f;

float SquaredDistance(const glm::vec3& from, const glm::vec3& to) {
    const glm::vec3 d = to - from;
    return glm::dot(d, d);   // what glm::distance takes the square root of
}

// The squared distance beyond which a listener is out of hearing: the largest float whose square
// root is at most `hearing`. The square root is monotonic, so for every squared distance q,
// "q > FarSquared(h)" answers exactly what "sqrt(q) > h" would.
float FarSquared(float hearing) {
    if (std::isnan(hearing) || hearing == INFINITY) return INFINITY;   // nothing is ever too far
    if (hearing < 0.0f) return -INFINITY;                              // everything is
    float t = hearing * hearing;
    while (std::sqrt(t) > hearing) t = std::nextafter(t, 0.0f);
    while (t < FLT_MAX && std::sqrt(std::nextafter(t, INFINITY)) <= hearing) t = std::nextafter(t, INFINITY);
    return t;
}

// A list kept between triggers, lent to one trigger at a time: a condition that triggers a bark
// of its own meanwhile finds the kept list empty and fills one of its own.
class Lent {
public:
    explicit Lent(std::vector<std::int32_t>& home) : home_(home), list_(std::move(home)) { home_.clear(); }
    ~Lent() { home_ = std::move(list_); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    std::vector<std::int32_t>& operator*() { return list_; }

private:
    std::vector<std::int32_t>& home_;
    std::vector<std::int32_t> list_;
};

} // namespace

double FaceSpeechVoice::Clock() const { return speech_.clock; }

std::int32_t FaceSpeechVoice::Say(Scene& scene, AudioSystem* audio, entt::entity speaker, const SayOptions& options) {
    return speech_.Say(scene, audio, speaker, options);
}

bool FaceSpeechVoice::LineStatus(entt::entity speaker, kx::LineStatus& out) const {
    return speech_.LineStatus(speaker, out);
}

void Barks::Define(const BarkDefinition& definition) {
    // A new key may take the place of a "default" fallback, and more lines need more line slots.
    lookup_.events.ForEach([](Lookup::EventSlot& event) {
        event.by_voice.ForEach([](Lookup::DefinitionSlot& slot) { slot.resolved = false; });
    });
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
    const double lastSaid = stored.last_said;
    stored = definition;
    stored.lines = std::move(lines);
    stored.recent = std::move(recent);
    stored.last_said = lastSaid;
}

bool Barks::Has(const std::string& voice, const std::string& event) const {
    return definitions.contains(std::pair<std::string_view, std::string_view>(voice, event));
}

void Barks::SetVoice(entt::entity speaker, const std::string& voice, const std::string& displayName) {
    if (voice.empty()) voices.erase(speaker);
    else voices[speaker] = {voice, displayName};
    const std::uint32_t index = entt::to_entity(speaker);
    const std::uint32_t page = index / Lookup::kSpeakerPage;
    if (page < lookup_.speakers.size() && lookup_.speakers[page]) {
        Lookup::SpeakerSlot& slot = (*lookup_.speakers[page])[index % Lookup::kSpeakerPage];
        if (slot.speaker == speaker) slot.speaker = entt::null;   // its voice is resolved again
    }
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
    spoken_at.clear();
    line_said_at.clear();
    active.clear();
    stats.clear();
    last_bark = -1e9;
    lookup_.Forget();
}

void Barks::Lookup::Forget() {
    events.ForEach([](EventSlot& e) {
        e.stats = nullptr;
        e.reasons.fill(nullptr);
        e.by_voice.clear();
    });
    voice_slots.Clear();
    voice_names.clear();
    speakers.clear();
    ++said_generation;
}

void Barks::Lookup::CopyNames(const Lookup& other) {
    if (this == &other) return;
    event_slots.Clear();
    events.clear();
    other.events.ForEach([&](const EventSlot& e) {
        event_slots.Add(e.name, std::int32_t(events.size()));
        events.emplace_back().name = e.name;
    });
    Forget();
}

std::uint64_t Barks::Lookup::NameSlots::Hash(std::string_view name) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : name) {
        h ^= std::uint8_t(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::int32_t Barks::Lookup::NameSlots::Find(std::string_view name) const {
    if (table_.empty()) return -1;
    const std::uint64_t h = Hash(name);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = std::size_t(h) & mask;; i = (i + 1) & mask) {
        const Entry& e = table_[i];
        if (e.slot < 0) return -1;
        if (e.hash == h && e.name == name) return e.slot;
    }
}

void Barks::Lookup::NameSlots::Add(std::string_view name, std::int32_t slot) {
    if (2 * (count_ + 1) > table_.size()) {
        std::vector<Entry> old = std::move(table_);
        table_.assign(std::max<std::size_t>(16, 2 * old.size()), Entry{});
        count_ = 0;
        for (Entry& e : old)
            if (e.slot >= 0) Add(e.name, e.slot);
    }
    const std::uint64_t h = Hash(name);
    const std::size_t mask = table_.size() - 1;
    std::size_t i = std::size_t(h) & mask;
    while (table_[i].slot >= 0) i = (i + 1) & mask;
    table_[i] = {h, slot, std::string(name)};
    ++count_;
}

void Barks::Lookup::NameSlots::Clear() {
    table_.clear();
    count_ = 0;
}

std::int32_t Barks::EventId(const std::string& event) {
    const std::int32_t found = lookup_.event_slots.Find(event);
    if (found >= 0) return found;
    const std::int32_t slot = std::int32_t(lookup_.events.size());
    lookup_.events.emplace_back().name = event;
    lookup_.event_slots.Add(event, slot);
    return slot;
}

Barks::Lookup::EventSlot& Barks::EventSlotFor(std::int32_t event) {
    Lookup::EventSlot& slot = lookup_.events[std::size_t(event)];
    if (!slot.stats) slot.stats = &stats.try_emplace(slot.name).first->second;
    return slot;
}

std::int32_t Barks::VoiceSlotFor(const std::string& voice) {
    if (lookup_.voice_names.empty()) {
        lookup_.voice_names.push_back(kDefaultVoice);
        lookup_.voice_slots.Add(kDefaultVoice, 0);
    }
    const std::int32_t found = lookup_.voice_slots.Find(voice);
    if (found >= 0) return found;
    const std::int32_t slot = std::int32_t(lookup_.voice_names.size());
    lookup_.voice_names.push_back(voice);
    lookup_.voice_slots.Add(voice, slot);
    return slot;
}

Barks::Lookup::SpeakerSlot& Barks::SpeakerSlotFor(entt::entity speaker) {
    const std::uint32_t index = entt::to_entity(speaker);
    const std::uint32_t page = index / Lookup::kSpeakerPage;
    if (page >= lookup_.speakers.size()) lookup_.speakers.resize(page + 1);
    if (!lookup_.speakers[page]) lookup_.speakers[page] = std::make_unique<std::array<Lookup::SpeakerSlot, Lookup::kSpeakerPage>>();
    Lookup::SpeakerSlot& slot = (*lookup_.speakers[page])[index % Lookup::kSpeakerPage];
    if (slot.speaker != speaker) {   // another entity (or version) had the index, or its voice changed
        slot.speaker = speaker;
        slot.voice = VoiceSlotFor(VoiceOf(speaker));
        slot.name = &DisplayNameOf(speaker);
        slot.spoken_at.clear();
    }
    return slot;
}

Barks::Lookup::DefinitionSlot& Barks::DefinitionSlotFor(Lookup::EventSlot& event, std::int32_t voice) {
    if (event.by_voice.size() <= std::size_t(voice)) event.by_voice.resize(std::size_t(voice) + 1);
    Lookup::DefinitionSlot& slot = event.by_voice[std::size_t(voice)];
    if (!slot.resolved) {
        using Key = std::pair<std::string_view, std::string_view>;
        auto it = definitions.find(Key(lookup_.voice_names[std::size_t(voice)], event.name));
        if (it == definitions.end()) it = definitions.find(Key(kDefaultVoice, event.name));
        slot.definition = it == definitions.end() ? nullptr : &it->second;
        slot.said_generation = 0;
        slot.resolved = true;
    }
    return slot;
}

double*& Barks::SpokenAtFor(Lookup::SpeakerSlot& speaker, std::int32_t event) {
    for (auto& [slot, at] : speaker.spoken_at)
        if (slot == event) return at;
    const auto it = spoken_at.find(std::pair<entt::entity, std::string_view>(speaker.speaker, lookup_.events[std::size_t(event)].name));
    return speaker.spoken_at.emplace_back(event, it == spoken_at.end() ? nullptr : &it->second).second;
}

const std::vector<double*>& Barks::LineSaidAtFor(Lookup::DefinitionSlot& slot, const BarkDefinition& d) {
    // A condition that defined barks may have turned the slot to another definition meanwhile;
    // then this trigger's definition is looked up afresh, and the slot is left as it is.
    const bool own = slot.definition == &d;
    std::vector<double*>& saidAt = own ? slot.said_at : said_scratch_;
    if (!own || slot.said_generation != lookup_.said_generation || saidAt.size() != d.lines.size()) {
        saidAt.clear();
        for (const BarkLine& line : d.lines) {
            const auto it = line_said_at.find(line.text);
            saidAt.push_back(it == line_said_at.end() ? nullptr : &it->second);
        }
        if (own) slot.said_generation = lookup_.said_generation;
    }
    return saidAt;
}

BarkResult Barks::Refuse(Lookup::EventSlot& event, Lookup::Reason reason) {
    ++event.stats->skipped;
    std::int32_t*& count = event.reasons[reason];
    if (!count) count = &event.stats->reasons.try_emplace(std::string(kReasonWords[reason]), 0).first->second;
    ++*count;
    return {false, {}, std::string(kReasonWords[reason]), 0};
}

float Barks::NextUniform() { return float(random() >> 8) * (1.0f / 16777216.0f); }

void Barks::PruneActive(const BarkVoice& speech) {
    // One status asked for every bark in turn: only its line id is read, set afresh each time.
    LineStatus status;
    std::erase_if(active, [&](const ActiveBark& a) {
        status.id = 0;
        return !speech.LineStatus(a.speaker, status) || status.id != a.line_id;
    });
}

bool Barks::OutOfHearing(const Scene& scene, entt::entity speaker, const glm::vec3& listener) {
    if (std::bit_cast<std::uint32_t>(settings.hearing) != std::bit_cast<std::uint32_t>(far_for_)) {
        far_for_ = settings.hearing;
        far_squared_ = FarSquared(far_for_);
    }
    const glm::vec3 at = SpeakerPosition(scene, speaker);
    float q = no_local_listener ? kUnheardSquared : SquaredDistance(listener, at);
    for (const glm::vec3& p : listeners) q = std::min(q, SquaredDistance(p, at));
    return q > far_squared_;
}

bool Barks::CrowdAllows(entt::entity speaker, double now) const {
    const bool barking =
        std::any_of(active.begin(), active.end(), [&](const ActiveBark& a) { return a.speaker == speaker; });
    if (barking) return true;
    return std::int32_t(active.size()) < settings.max_at_once && now - last_bark >= settings.gap;
}

void Barks::EligibleLines(const BarkDefinition& d, const BarkCondition& condition, entt::entity speaker,
                          std::vector<std::int32_t>& out) const {
    out.clear();
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        const std::int32_t when = d.lines[i].when;
        if (when == 0 || !condition || condition(when, speaker)) out.push_back(std::int32_t(i));
    }
}

void Barks::FreshCandidates(const BarkDefinition& d, const std::vector<double*>& saidAt,
                            const std::vector<std::int32_t>& eligible, double now, std::vector<std::int32_t>& out) const {
    out.clear();
    for (const std::int32_t i : eligible) {
        if (Contains(d.recent, i)) continue;
        const double* said = saidAt[std::size_t(i)];   // when this text was last said, by any definition
        if (said && now - *said < settings.repeat) continue;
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

void Barks::RecordBark(Lookup::EventSlot& event, std::int32_t eventSlot, BarkDefinition& d, std::int32_t index,
                       SaidTime said, entt::entity speaker, std::int32_t lineId, double now) {
    d.recent.push_back(index);
    double*& spoken = SpokenAtFor(SpeakerSlotFor(speaker), eventSlot);
    if (!spoken) spoken = &spoken_at.try_emplace({speaker, event.name}).first->second;
    *spoken = now;
    d.last_said = now;
    last_bark = now;
    if (said.at && said.generation == lookup_.said_generation) {
        *said.at = now;   // the text's time, found before the line was said and still in place
    } else {
        const auto added = line_said_at.try_emplace(d.lines[index].text);
        if (added.second) ++lookup_.said_generation;   // a text with a time of its own now
        added.first->second = now;
    }
    std::erase_if(active, [&](const ActiveBark& a) { return a.speaker == speaker; });
    active.push_back({speaker, lineId});
    ++event.stats->said;
    event.stats->last = d.lines[index].text;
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
    return Trigger(scene, audio, speech, speaker, EventId(event), condition, listener, addressee);
}

BarkResult Barks::Trigger(Scene& scene, AudioSystem* audio, BarkVoice& speech, entt::entity speaker,
                          std::int32_t eventSlot, const BarkCondition& condition, const glm::vec3& listener,
                          entt::entity addressee) {
    using R = Lookup::Reason;
    if (eventSlot < 0 || std::size_t(eventSlot) >= lookup_.events.size()) {
        BarkResult unknown;   // not a number EventId gave: no event to count it under
        unknown.reason = kReasonWords[R::kNone];
        return unknown;
    }
    Lookup::EventSlot& e = EventSlotFor(eventSlot);   // makes the stats entry
    const std::string& event = e.name;
    if (!scene.registry.valid(speaker)) return Refuse(e, R::kInvalid);
    const double now = speech.Clock();
    Lookup::SpeakerSlot& who = SpeakerSlotFor(speaker);
    Lookup::DefinitionSlot& slot = DefinitionSlotFor(e, who.voice);
    BarkDefinition* d = slot.definition;
    if (!d || d->lines.empty()) return Refuse(e, R::kNone);
    // The hearing is measured before the line statuses are asked (a query of the speech system,
    // which moves nothing), so its reads of the scene overlap them.
    const bool far = OutOfHearing(scene, speaker, listener);
    PruneActive(speech);
    if (far) return Refuse(e, R::kFar);
    const double* spoken = SpokenAtFor(who, eventSlot);
    if (spoken && now - *spoken < d->cooldown) return Refuse(e, R::kCooldown);
    if (now - d->last_said < d->voice_cooldown) return Refuse(e, R::kVoiceCooldown);
    if (d->when != 0 && condition && !condition(d->when, speaker)) return Refuse(e, R::kCondition);
    if (d->chance < 1.0f && NextUniform() > d->chance) return Refuse(e, R::kChance);
    if (!CrowdAllows(speaker, now)) return Refuse(e, R::kCrowd);
    Lent eligible(eligible_), candidates(candidates_);
    EligibleLines(*d, condition, speaker, *eligible);
    if ((*eligible).empty()) return Refuse(e, R::kCondition);
    const std::vector<double*>& saidAt = LineSaidAtFor(slot, *d);
    FreshCandidates(*d, saidAt, *eligible, now, *candidates);
    const bool restart = (*candidates).empty();
    if (restart) RestartedCandidates(d->recent, *eligible, *candidates);
    const std::int32_t index = PickWeighted(*d, *candidates);
    const BarkLine& line = d->lines[index];
    const SaidTime said{saidAt[std::size_t(index)], lookup_.said_generation};
    // Conditions may have changed the speaker's voice, or reset the barks: its slot is taken again.
    const std::string& name = *SpeakerSlotFor(speaker).name;
    const std::int32_t id = speech.Say(scene, audio, speaker, BarkSayOptions(*d, line, name, event, addressee));
    if (id == 0) return Refuse(e, R::kBusy);
    // A refused line changes nothing, so the restart of the used lines waits for a bark said.
    if (restart) {
        const bool hadLast = !d->recent.empty();
        const std::int32_t last = hadLast ? d->recent.back() : 0;
        d->recent.clear();
        if (hadLast) d->recent.push_back(last);
    }
    RecordBark(e, eventSlot, *d, index, said, speaker, id, now);
    return {true, line.text, {}, id};
}

} // namespace kx
