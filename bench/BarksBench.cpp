// Barks: 10,000 Barks::Trigger calls over 50 definitions of 8 lines (10 voices by 5 events) and
// 200 speakers within hearing, the clock moving 50 ms a call, with the speech system stubbed to
// accept every line (each plays for 1.5 s); against its floor: the same tests in the same order
// over flat arrays (speakers, definitions and lines by index, the used lines as a bit mask), with
// one weighted pick from the same generator, the same calls of the speech system (through its
// interface, with the same options) and the same counts per event and reason.
//
// "Trigger" hands the events over as numbers resolved ahead (Barks::EventId), as the floor has
// them; "TriggerByName" hands over their names, resolved on every call. Before timing, both sides
// run 30,000 calls from the start and must agree on every call's outcome, line and reason, and
// on the counts.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_BarksBench quillmoor floor
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <glm/geometric.hpp>

#include "gameplay/Barks.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"

namespace {

// The 200 speakers take turns, so at kStep a call each one's turn comes round every 10 s of the
// clock, and a timed round of 10,000 calls covers 500 s.
constexpr int kSpeakers = 200, kVoices = 10, kEvents = 5, kLines = 8, kCalls = 10000;
constexpr double kStep = 0.05, kLineSeconds = 1.5;

// Accepts every line; a line runs for 1.5 s of the clock.
class AcceptingVoice final : public kx::BarkVoice {
public:
    double now = 0.0;
    // One slot a speaker, indexed by the entity's number, so a speaker's entity has to lie within
    // 0 to kSpeakers; the floor passes its index + 1. Each slot holds the line's id and the time
    // it ends.
    std::vector<std::pair<std::int32_t, double>> lines = std::vector<std::pair<std::int32_t, double>>(kSpeakers + 1);
    // Ids start at 1, since 0 marks a slot that has held no line and the floor reads a 0 from Say
    // as a refusal.
    std::int32_t next = 1;

    double Clock() const override { return now; }
    std::int32_t Say(kx::Scene&, kx::AudioSystem*, entt::entity speaker, const kx::SayOptions&) override {
        // A new line replaces the speaker's earlier one even while that still runs. Whoever kept
        // the old id then finds another id in LineStatus and can tell that its line is over.
        lines[std::size_t(speaker)] = {next, now + kLineSeconds};
        return next++;
    }
    bool LineStatus(entt::entity speaker, kx::LineStatus& out) const override {
        const auto& [id, end] = lines[std::size_t(speaker)];
        // The end itself counts as over: a line said at 2.0 is reported up to, but not at, 3.5.
        if (id == 0 || now >= end) return false;
        out.id = id;
        return true;
    }
};

std::string VoiceName(int v) { return "voice" + std::to_string(v); }
std::string EventName(int e) { return "event" + std::to_string(e); }

struct BarkLevel {
    kx::Scene scene;
    kx::Barks barks;
    AcceptingVoice voice;
    std::vector<entt::entity> speakers;
    std::vector<std::string> events;

    BarkLevel() {
        for (int e = 0; e < kEvents; ++e) events.push_back(EventName(e));
        for (int v = 0; v < kVoices; ++v)
            for (int e = 0; e < kEvents; ++e) {
                kx::BarkDefinition d;
                d.voice = VoiceName(v);
                d.event = events[e];
                // Weights run 1, 2, 3, 1, 2, 3, 1, 2, which add up to 15. The text is made of
                // voice, event and line number, so it tells which line was picked; FlatBarks
                // builds the same strings and weights, and the two must change together.
                for (int l = 0; l < kLines; ++l) d.lines.push_back({d.voice + d.event + std::to_string(l), {}, {}, 1.0f + l % 3, 0.0f, 0});
                barks.Define(d);
            }
        for (int s = 0; s < kSpeakers; ++s) {
            kx::Transform at;
            // Rows of 20, 2 units apart, from the origin to (38, 18): the farthest speaker is
            // about 42 from the origin, where the calls place the hearer. FlatBarks repeats this
            // grid.
            at.position = glm::vec3(float(s % 20) * 2.0f, 0.0f, float(s / 20) * 2.0f);
            speakers.push_back(scene.CreateEntity("Speaker", at));
            barks.SetVoice(speakers.back(), VoiceName(s % kVoices), "Speaker");
        }
        scene.UpdateWorldTransforms();
    }
};

// One call's outcome, for the two sides' agreement.
struct Outcome {
    bool said = false;
    std::string text;
    std::string reason;
    bool operator==(const Outcome&) const = default;
};

// k starts again at 0 in each iteration, but the level that `run` refers to keeps its clock,
// cooldowns and used lines, so later iterations go on from where the last one stopped. `said` adds
// up over all iterations and the counter divides it by their number.
template <class Run> void TimeCalls(benchmark::State& state, Run&& run) {
    int said = 0;
    for (auto _ : state)
        for (int k = 0; k < kCalls; ++k) said += run(k);
    benchmark::DoNotOptimize(said);
    state.counters["said"] = benchmark::Counter(said, benchmark::Counter::kAvgIterations);
}

struct OursByNumber {
    BarkLevel level;
    std::vector<std::int32_t> ids;
    OursByNumber() {
        // Resolved once, outside the timed calls, and in the order of level.events, so that ids[k
        // % kEvents] and events[k % kEvents] mean the same event.
        for (const std::string& e : level.events) ids.push_back(level.barks.EventId(e));
    }
    kx::BarkResult Call(int k) {
        // The clock moves before the trigger, so the first call happens at 0.05. All three Call
        // methods must keep this order, or the cooldowns would be tested at different times.
        level.voice.now += kStep;
        return level.barks.Trigger(level.scene, nullptr, level.voice, level.speakers[k % kSpeakers], ids[k % kEvents],
                                   {}, glm::vec3(0.0f), entt::null);
    }
};

struct OursByName {
    BarkLevel level;
    kx::BarkResult Call(int k) {
        level.voice.now += kStep;
        return level.barks.Trigger(level.scene, nullptr, level.voice, level.speakers[k % kSpeakers],
                                   level.events[k % kEvents], {}, glm::vec3(0.0f), entt::null);
    }
};

// ---- the floor

constexpr std::string_view kReasonWords[] = {"invalid", "none",      "far",   "cooldown", "voice_cooldown",
                                             "condition", "chance", "crowd", "busy"};
// Indexes kReasonWords and FlatStats::reasons, so the order must match the words. The floor never
// refuses with kNone or kCondition; they keep their places so that the engine's counts for them
// are checked against 0.
enum FlatReason { kInvalid, kNone, kFar, kCooldown, kVoiceCooldown, kCondition, kChance, kCrowd, kBusy, kReasons };

struct FlatDefinition {
    // Holds what Trigger needs of one definition. BarkLevel sets just voice, event and lines, so
    // the cooldowns and the chance here have to equal what a BarkDefinition starts with.
    std::array<float, kLines> weights{};
    std::array<std::int32_t, kLines> when{};
    // Bit l is set once line l has been used in the current round; 32 bits leave room for the 8
    // lines.
    std::uint32_t recent = 0;
    int last = -1;
    // Far in the past, so that a first call passes the cooldown. With 0, a call at 0.05 would
    // count as 0.05 s after a bark and be refused.
    double lastSaid = -1e9;
    float cooldown = 4.0f, voiceCooldown = 0.0f, chance = 1.0f;
};

struct FlatStats {
    int said = 0, skipped = 0, last = -1;
    std::array<int, kReasons> reasons{};
};

struct FlatBarks {
    std::array<FlatDefinition, kVoices * kEvents> definitions;
    std::vector<std::string> texts;                       // by line
    std::vector<std::string> events;
    std::vector<bool> alive = std::vector<bool>(kSpeakers, true);
    std::vector<std::array<double, kEvents>> spokenAt;
    std::vector<double> lineSaidAt = std::vector<double>(kVoices * kEvents * kLines, -1e9);
    // The speaker's index and the id of its running line, at most one entry a speaker.
    std::vector<std::pair<int, std::int32_t>> active;
    std::vector<glm::vec3> positions;
    double lastBark = -1e9;
    std::array<FlatStats, kEvents> stats{};
    // Seeded as the engine's side is. The two sides stay in step only while they draw equally many
    // numbers in the same order.
    std::mt19937 random{kx::Barks::kSeed};
    // lastReason belongs to the latest refused call and lastLine to the latest accepted one, so
    // read them according to what Trigger returned.
    int lastReason = -1, lastLine = -1;
    kx::BarkSettings settings;   // the same numbers, floats compared with the clock's doubles alike

    FlatBarks() : spokenAt(kSpeakers) {
        for (auto& at : spokenAt) at.fill(-1e9);
        for (int e = 0; e < kEvents; ++e) events.push_back(EventName(e));
        for (int v = 0; v < kVoices; ++v)
            for (int e = 0; e < kEvents; ++e)
                for (int l = 0; l < kLines; ++l) texts.push_back(VoiceName(v) + events[e] + std::to_string(l));
        for (FlatDefinition& d : definitions)
            for (int l = 0; l < kLines; ++l) d.weights[l] = 1.0f + l % 3;
        for (int s = 0; s < kSpeakers; ++s) positions.emplace_back(float(s % 20) * 2.0f, 0.0f, float(s / 20) * 2.0f);
    }
    // Counts the refusal and returns false, so that Trigger can return its result directly.
    bool Refuse(int event, int reason) {
        ++stats[event].skipped;
        ++stats[event].reasons[reason];
        lastReason = reason;
        return false;
    }
    // The first test that fails gives the reason, so moving a test changes the reasons, and may
    // change how many random numbers are drawn. Cooldowns, used lines and last times are written
    // only after Say has accepted the line.
    bool Trigger(kx::Scene& scene, kx::BarkVoice& voice, int speaker, int event) {
        if (!alive[speaker]) return Refuse(event, kInvalid);
        const double now = voice.Clock();
        FlatDefinition& d = definitions[(speaker % kVoices) * kEvents + event];
        // Drops lines that have ended or been replaced, so that the crowd test below counts just
        // those still running.
        std::erase_if(active, [&](const std::pair<int, std::int32_t>& a) {
            kx::LineStatus status;
            return !voice.LineStatus(entt::entity(a.first + 1), status) || status.id != a.second;
        });
        if (glm::distance(glm::vec3(0.0f), positions[speaker]) > settings.hearing) return Refuse(event, kFar);
        if (now - spokenAt[speaker][event] < d.cooldown) return Refuse(event, kCooldown);
        if (now - d.lastSaid < d.voiceCooldown) return Refuse(event, kVoiceCooldown);
        // The shift leaves 24 bits, which a float holds exactly, and the factor 2^-24 brings them
        // into 0 up to but excluding 1. At a chance of 1 the short circuit draws nothing, leaving
        // the generator to the line pick.
        if (d.chance < 1.0f && float(random() >> 8) * (1.0f / 16777216.0f) > d.chance) return Refuse(event, kChance);
        bool barking = false;
        for (const auto& a : active) barking |= a.first == speaker;
        // A speaker with a running line may replace it whatever the crowd. Another one needs fewer
        // than two running lines and settings.gap seconds since the last bark by anyone.
        if (!barking && (active.size() >= 2 || now - lastBark < settings.gap)) return Refuse(event, kCrowd);
        const int base = ((speaker % kVoices) * kEvents + event) * kLines;
        std::array<int, kLines> eligible, candidates;
        int m = 0, n = 0;
        for (int l = 0; l < kLines; ++l)
            if (d.when[l] == 0) eligible[m++] = l;
        for (int i = 0; i < m; ++i)
            if (!(d.recent >> eligible[i] & 1u) && now - lineSaidAt[base + eligible[i]] >= settings.repeat) candidates[n++] = eligible[i];
        const bool restart = n == 0;
        // With no fresh line the round starts again from all eligible lines but the last one said,
        // unless that is the sole one. Every `when` is 0, so m is 8 and at least 7 candidates
        // remain; candidates[0] below relies on there being one.
        if (restart)
            for (int i = 0; i < m; ++i)
                if (m == 1 || eligible[i] != d.last) candidates[n++] = eligible[i];
        float total = 0.0f;
        for (int i = 0; i < n; ++i) total += std::max(0.0f, d.weights[candidates[i]]);
        float r = float(random() >> 8) * (1.0f / 16777216.0f) * total;
        // Stands if rounding leaves r just above 0 after the last candidate.
        int chosen = candidates[0];
        for (int i = 0; i < n; ++i)
            if ((r -= std::max(0.0f, d.weights[candidates[i]])) <= 0.0f) {
                chosen = candidates[i];
                break;
            }
        kx::SayOptions o;
        o.text = texts[base + chosen];
        o.subtitle = false;
        o.bubble = true;
        o.interrupt = false;
        o.name = "Speaker";
        o.tag = events[event];
        const std::int32_t id = voice.Say(scene, nullptr, entt::entity(speaker + 1), o);
        if (id == 0) return Refuse(event, kBusy);
        // The new round begins with the previous line already marked, so it isn't repeated early:
        // last 3 and chosen 5 leave bits 3 and 5 set, and six lines to go. This must come before
        // d.last is overwritten.
        if (restart) d.recent = d.last >= 0 ? 1u << d.last : 0u;
        d.recent |= 1u << chosen;
        d.last = chosen;
        spokenAt[speaker][event] = d.lastSaid = lastBark = lineSaidAt[base + chosen] = now;
        std::erase_if(active, [&](const std::pair<int, std::int32_t>& a) { return a.first == speaker; });
        active.push_back({speaker, id});
        ++stats[event].said;
        stats[event].last = base + chosen;
        lastLine = base + chosen;
        return true;
    }
};

struct Floor {
    // Stays empty; it is there because Say takes a scene.
    kx::Scene scene;
    FlatBarks barks;
    AcceptingVoice voice;
    bool Call(int k) {
        voice.now += kStep;
        return barks.Trigger(scene, voice, k % kSpeakers, k % kEvents);
    }
};

// Runs both sides from the start and compares every call and the counts; the error, if any.
std::string Disagreement() {
    OursByNumber ours;
    OursByName byName;
    Floor floor;
    // A disagreement ends the run at the first differing call, since the states would drift apart
    // from there on.
    for (int k = 0; k < 3 * kCalls; ++k) {
        const kx::BarkResult a = ours.Call(k), b = byName.Call(k);
        const bool said = floor.Call(k);
        const Outcome o{a.said, a.text, a.reason};
        const Outcome f{said, said ? floor.barks.texts[std::size_t(floor.barks.lastLine)] : "",
                        said ? "" : std::string(kReasonWords[floor.barks.lastReason])};
        if (!(o == f) || !(o == Outcome{b.said, b.text, b.reason}))
            return "call " + std::to_string(k) + ": ours " + o.text + o.reason + ", floor " + f.text + f.reason;
    }
    for (int e = 0; e < kEvents; ++e) {
        const kx::BarkStats* s = ours.level.barks.StatsOf(EventName(e));
        const FlatStats& f = floor.barks.stats[std::size_t(e)];
        // An event without counts on the engine's side is a disagreement too, and an event never
        // said must have an empty last line.
        if (!s || s->said != f.said || s->skipped != f.skipped ||
            s->last != (f.last < 0 ? "" : floor.barks.texts[std::size_t(f.last)]))
            return "the counts of " + EventName(e);
        for (int r = 0; r < kReasons; ++r) {
            const auto it = s->reasons.find(kReasonWords[r]);
            // A reason missing from the engine's map counts as 0, as the floor's array has a place
            // for every reason.
            if ((it == s->reasons.end() ? 0 : it->second) != f.reasons[std::size_t(r)])
                return "the " + std::string(kReasonWords[r]) + " count of " + EventName(e);
        }
    }
    return {};
}

bool Agrees(benchmark::State& state) {
    // Runs once in the program, at the first benchmark that asks; the others reuse its result, and
    // a disagreement skips them all.
    static const std::string error = Disagreement();
    if (!error.empty()) state.SkipWithError(("the sides disagree at " + error).c_str());
    return error.empty();
}

void Trigger(benchmark::State& state) {
    if (!Agrees(state)) return;
    // A fresh level, built after the check and before the timed loop, so timing starts from the
    // same state on either side.
    OursByNumber ours;
    TimeCalls(state, [&](int k) { return ours.Call(k).said; });
}
BENCHMARK(Trigger)->Name("Trigger/quillmoor")->Unit(benchmark::kMicrosecond);

void TriggerByName(benchmark::State& state) {
    if (!Agrees(state)) return;
    OursByName ours;
    TimeCalls(state, [&](int k) { return ours.Call(k).said; });
}
BENCHMARK(TriggerByName)->Name("TriggerByName/quillmoor")->Unit(benchmark::kMicrosecond);

void TriggerFloor(benchmark::State& state) {
    if (!Agrees(state)) return;
    Floor floor;
    TimeCalls(state, [&](int k) { return floor.Call(k); });
}
BENCHMARK(TriggerFloor)->Name("Trigger/floor")->Unit(benchmark::kMicrosecond);
// The same floor under a second name, so that TriggerByName has a partner with its own prefix to
// be compared with.
BENCHMARK(TriggerFloor)->Name("TriggerByName/floor")->Unit(benchmark::kMicrosecond);

} // namespace
