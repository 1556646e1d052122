#pragma once
// Barks: short lines characters call out when something happens. A level's script defines, per
// voice and event, a pool of weighted lines with the rules for saying them; a trigger then
// decides whether anyone hears it, applies the speaker's and the voice's cooldowns, the
// condition, the chance and the crowd limits, picks a line by weight while avoiding repeats, and
// hands it to the face and speech system. Every refusal is a reason word, counted per event.
// The application owns one Barks for the whole run. Main thread only.
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class AudioSystem;
class FaceSpeech;
class Scene;
struct LineStatus;
struct SayOptions;

struct BarkSettings {
    std::int32_t max_at_once = 2;   // barks playing at once; stored at least 1
    float gap = 0.35f;              // seconds between one bark's start and the next; at least 0
    float hearing = 45.0f;          // metres within which a listener hears a bark
    float repeat = 20.0f;           // seconds before the same line text may be chosen again
};

struct BarkLine {
    std::string text;
    std::string file;
    std::string mood;
    float weight = 1.0f;
    float duration = 0.0f;
    std::int32_t when = 0;          // condition reference; 0: none
};

struct BarkDefinition {
    std::string voice = "default";
    std::string event;
    std::vector<BarkLine> lines;
    float cooldown = 4.0f;          // the same speaker, this event
    float voice_cooldown = 0.0f;    // anyone, this definition
    float chance = 1.0f;
    std::int32_t priority = 0;
    std::int32_t when = 0;
    bool subtitle = false;
    bool bubble = true;
    float range = 0.0f;
    float volume = 1.0f;
    bool interrupt = false;
    std::string mood;
    // Kept with the stored definition across redefinitions.
    std::vector<std::int32_t> recent;   // the lines used since the list last restarted
    double last_said = -1e9;
};

struct BarkStats {
    std::int32_t said = 0;
    std::int32_t skipped = 0;
    std::string last;
    std::map<std::string, std::int32_t, std::less<>> reasons;
};

struct BarkResult {
    bool said = false;
    std::string text;
    std::string reason;             // empty when said
    std::int32_t line_id = 0;
};

// (condition reference, speaker) -> whether it holds.
using BarkCondition = std::function<bool(std::int32_t, entt::entity)>;

// What a trigger needs of the speech system: its clock, a line said and a line's status. The
// face and speech system is the one the engine uses (FaceSpeechVoice); a benchmark stands in.
class BarkVoice {
public:
    virtual ~BarkVoice() = default;
    virtual double Clock() const = 0;
    virtual std::int32_t Say(Scene& scene, AudioSystem* audio, entt::entity speaker, const SayOptions& options) = 0;
    virtual bool LineStatus(entt::entity speaker, kx::LineStatus& out) const = 0;
};

class FaceSpeechVoice final : public BarkVoice {
public:
    explicit FaceSpeechVoice(FaceSpeech& speech) : speech_(speech) {}
    double Clock() const override;
    std::int32_t Say(Scene& scene, AudioSystem* audio, entt::entity speaker, const SayOptions& options) override;
    bool LineStatus(entt::entity speaker, kx::LineStatus& out) const override;

private:
    FaceSpeech& speech_;
};

// Orders (voice, event) and (speaker, event) keys part by part, so they are found from views of
// their strings without copying them.
struct BarkKeyLess {
    using is_transparent = void;
    template <class A, class B> bool operator()(const A& a, const B& b) const {
        const int first = Compare(a.first, b.first);
        return first != 0 ? first < 0 : Compare(a.second, b.second) < 0;
    }
    static int Compare(std::string_view a, std::string_view b) { return a.compare(b); }
    static int Compare(entt::entity a, entt::entity b) { return a < b ? -1 : (b < a ? 1 : 0); }
};

struct Barks {
    struct VoiceOfSpeaker {
        std::string voice;
        std::string name;
    };
    struct ActiveBark {
        entt::entity speaker{entt::null};
        std::int32_t line_id = 0;
    };

    static constexpr std::uint32_t kSeed = 1234;

    // Stores the definition under its voice and event. Redefining a key appends the new lines to
    // the stored ones, replaces every other field and keeps `recent` and `last_said`.
    void Define(const BarkDefinition& definition);
    // A definition under exactly that key (no "default" fallback).
    bool Has(const std::string& voice, const std::string& event) const;
    // An empty voice forgets the speaker's.
    void SetVoice(entt::entity speaker, const std::string& voice, const std::string& displayName);
    const std::string& VoiceOf(entt::entity speaker) const;         // "default" when it has none
    const std::string& DisplayNameOf(entt::entity speaker) const;   // empty when it has none
    BarkResult Trigger(Scene& scene, AudioSystem* audio, FaceSpeech& speech, entt::entity speaker,
                       const std::string& event, const BarkCondition& condition, const glm::vec3& listener,
                       entt::entity addressee);
    BarkResult Trigger(Scene& scene, AudioSystem* audio, BarkVoice& speech, entt::entity speaker,
                       const std::string& event, const BarkCondition& condition, const glm::vec3& listener,
                       entt::entity addressee);
    // An event name resolved once: the number a trigger of that event can take in place of its
    // name, valid for this Barks's whole life (resets included; a copy has numbers of its own).
    std::int32_t EventId(const std::string& event);
    // The trigger of an event resolved by EventId; the same tests and records as by name.
    BarkResult Trigger(Scene& scene, AudioSystem* audio, BarkVoice& speech, entt::entity speaker,
                       std::int32_t event, const BarkCondition& condition, const glm::vec3& listener,
                       entt::entity addressee);
    const BarkStats* StatsOf(const std::string& event) const;
    // The level start: definitions, voices, times, active barks and stats go; the settings, the
    // listeners and the generator stay.
    void Reset();
    // A uniform draw in [0, 1) from the generator's top 24 bits.
    float NextUniform();

    BarkSettings settings;
    std::vector<glm::vec3> listeners;     // the other players' heads, refilled every frame
    bool no_local_listener = false;         // a dedicated server: the camera hears nothing
    std::map<std::pair<std::string, std::string>, BarkDefinition, BarkKeyLess> definitions;
    std::unordered_map<entt::entity, VoiceOfSpeaker> voices;
    std::map<std::pair<entt::entity, std::string>, double, BarkKeyLess> spoken_at;
    std::map<std::string, double, std::less<>> line_said_at;
    std::vector<ActiveBark> active;
    double last_bark = -1e9;
    std::map<std::string, BarkStats, std::less<>> stats;
    std::mt19937 random{kSeed};

private:
    // The keys a trigger looks up, resolved once beside the maps: event names and voices as slot
    // numbers, and per slot pointers into the maps' nodes (which stay where they are until
    // erased). Define, SetVoice, Reset and the trigger's own inserts keep it in step with the
    // maps; those are the only writers of the maps' keys and of the definitions' line texts.
    // Slots never move once made, so a condition or a line's end that calls back into the barks
    // leaves the trigger's slots in place. A copy or move starts it empty.
    struct Lookup {
        // A list whose elements stay where they are while it grows.
        template <class T> class StableList {
        public:
            T& operator[](std::size_t i) { return *items_[i]; }
            const T& operator[](std::size_t i) const { return *items_[i]; }
            std::size_t size() const { return items_.size(); }
            T& emplace_back() { return *items_.emplace_back(std::make_unique<T>()); }
            void resize(std::size_t n) {
                while (items_.size() < n) emplace_back();
                items_.resize(n);
            }
            void clear() { items_.clear(); }
            template <class F> void ForEach(F&& f) {
                for (auto& item : items_) f(*item);
            }
            template <class F> void ForEach(F&& f) const {
                for (const auto& item : items_) f(*item);
            }

        private:
            std::vector<std::unique_ptr<T>> items_;
        };
        // The reason words, in the trigger's order.
        enum Reason { kInvalid, kNone, kFar, kCooldown, kVoiceCooldown, kCondition, kChance, kCrowd, kBusy, kReasons };
        struct DefinitionSlot {
            bool resolved = false;
            BarkDefinition* definition = nullptr;        // the voice's own, else the "default" one
            std::uint64_t said_generation = 0;            // of line_said_at when `said_at` was taken
            std::vector<double*> said_at;                 // per line, into line_said_at; null: never said
        };
        struct EventSlot {
            std::string name;
            BarkStats* stats = nullptr;
            std::array<std::int32_t*, kReasons> reasons{};   // into stats->reasons, once counted
            StableList<DefinitionSlot> by_voice;              // by voice slot
        };
        struct SpeakerSlot {
            entt::entity speaker{entt::null};
            std::int32_t voice = 0;                                  // voice slot
            const std::string* name = nullptr;                       // the display name, in `voices`
            std::vector<std::pair<std::int32_t, double*>> spoken_at;  // event slot -> spoken_at (null: none)
        };
        // Names to slot numbers: open addressing over FNV-1a hashes, for the handful of short
        // names a level's barks use.
        class NameSlots {
        public:
            std::int32_t Find(std::string_view name) const;   // -1 when absent
            void Add(std::string_view name, std::int32_t slot);
            void Clear();

        private:
            struct Entry {
                std::uint64_t hash = 0;
                std::int32_t slot = -1;   // -1: empty
                std::string name;
            };
            static std::uint64_t Hash(std::string_view name);
            std::vector<Entry> table_;    // a power of two long, at most half full
            std::size_t count_ = 0;
        };

        Lookup() = default;
        Lookup(const Lookup& other) { CopyNames(other); }
        Lookup(Lookup&& other) noexcept { CopyNames(other); }
        Lookup& operator=(const Lookup& other) { CopyNames(other); return *this; }
        Lookup& operator=(Lookup&& other) noexcept { CopyNames(other); return *this; }
        // Every pointer into the maps goes; the event names keep their numbers.
        void Forget();
        // This lookup takes the other's event names, numbers and nothing else.
        void CopyNames(const Lookup& other);

        NameSlots event_slots;
        StableList<EventSlot> events;                        // by event slot
        NameSlots voice_slots;
        std::vector<std::string> voice_names;                 // by voice slot; 0 is "default"
        static constexpr std::uint32_t kSpeakerPage = 256;
        std::vector<std::unique_ptr<std::array<SpeakerSlot, kSpeakerPage>>> speakers;   // by entity index, in pages
        std::uint64_t said_generation = 1;                    // advances when line_said_at gains or loses keys
    };

    // Lookups through the resolved slots, each filling its slot from the maps the first time.
    Lookup::EventSlot& EventSlotFor(std::int32_t event);   // its stats entry made if it has none
    std::int32_t VoiceSlotFor(const std::string& voice);
    Lookup::SpeakerSlot& SpeakerSlotFor(entt::entity speaker);
    Lookup::DefinitionSlot& DefinitionSlotFor(Lookup::EventSlot& event, std::int32_t voice);
    double*& SpokenAtFor(Lookup::SpeakerSlot& speaker, std::int32_t event);
    const std::vector<double*>& LineSaidAtFor(Lookup::DefinitionSlot& slot, const BarkDefinition& d);
    BarkResult Refuse(Lookup::EventSlot& event, Lookup::Reason reason);
    // A line's entry in line_said_at as the trigger found it (null: none yet), valid while the
    // map's keys are those of that generation.
    struct SaidTime {
        double* at = nullptr;
        std::uint64_t generation = 0;
    };

    // Trigger's steps.
    void PruneActive(const BarkVoice& speech);
    // Whether the nearest listener (the camera unless no_local_listener, then the other players) is
    // farther than settings.hearing, by squared distances.
    bool OutOfHearing(const Scene& scene, entt::entity speaker, const glm::vec3& listener);
    bool CrowdAllows(entt::entity speaker, double now) const;
    void EligibleLines(const BarkDefinition& d, const BarkCondition& condition, entt::entity speaker,
                       std::vector<std::int32_t>& out) const;
    void FreshCandidates(const BarkDefinition& d, const std::vector<double*>& saidAt,
                         const std::vector<std::int32_t>& eligible, double now, std::vector<std::int32_t>& out) const;
    std::int32_t PickWeighted(const BarkDefinition& d, const std::vector<std::int32_t>& candidates);
    void RecordBark(Lookup::EventSlot& event, std::int32_t eventSlot, BarkDefinition& d, std::int32_t index,
                    SaidTime said, entt::entity speaker, std::int32_t lineId, double now);

    Lookup lookup_;
    // The hearing distance last seen and its squared threshold (FarSquared); they start as a
    // pair, NaN's threshold, until the first trigger reads the settings.
    float far_for_ = NAN;
    float far_squared_ = INFINITY;

    // The trigger's lists, kept so a trigger allocates nothing once they have grown.
    std::vector<std::int32_t> eligible_, candidates_;
    std::vector<double*> said_scratch_;
};

} // namespace kx
