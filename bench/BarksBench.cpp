// Barks: 10,000 Barks::Trigger calls over 50 definitions of 8 lines (10 voices by 5 events) and
// 200 speakers within hearing, the clock moving 50 ms a call, with the speech system stubbed to
// accept every line (each plays for 1.5 s); against its floor: the same tests in the same order
// over flat arrays (speakers, definitions and lines by index, the used lines as a bit mask), with
// one weighted pick from the same generator.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_BarksBench quillmoor floor
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "gameplay/Barks.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"

namespace {

constexpr int kSpeakers = 200, kVoices = 10, kEvents = 5, kLines = 8, kCalls = 10000;
constexpr double kStep = 0.05, kLineSeconds = 1.5;

// Accepts every line; a line runs for 1.5 s of the clock.
class AcceptingVoice final : public kx::BarkVoice {
public:
    double now = 0.0;
    std::vector<std::pair<std::int32_t, double>> lines = std::vector<std::pair<std::int32_t, double>>(kSpeakers + 1);
    std::int32_t next = 1;

    double Clock() const override { return now; }
    std::int32_t Say(kx::Scene&, kx::AudioSystem*, entt::entity speaker, const kx::SayOptions&) override {
        lines[std::size_t(speaker)] = {next, now + kLineSeconds};
        return next++;
    }
    bool LineStatus(entt::entity speaker, kx::LineStatus& out) const override {
        const auto& [id, end] = lines[std::size_t(speaker)];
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
                for (int l = 0; l < kLines; ++l) d.lines.push_back({d.voice + d.event + std::to_string(l), {}, {}, 1.0f + l % 3, 0.0f, 0});
                barks.Define(d);
            }
        for (int s = 0; s < kSpeakers; ++s) {
            kx::Transform at;
            at.position = glm::vec3(float(s % 20) * 2.0f, 0.0f, float(s / 20) * 2.0f);
            speakers.push_back(scene.CreateEntity("Speaker", at));
            barks.SetVoice(speakers.back(), VoiceName(s % kVoices), "Speaker");
        }
        scene.UpdateWorldTransforms();
    }
};

void Trigger(benchmark::State& state) {
    BarkLevel level;
    int said = 0;
    for (auto _ : state) {
        for (int k = 0; k < kCalls; ++k) {
            level.voice.now += kStep;
            const kx::BarkResult r = level.barks.Trigger(level.scene, nullptr, level.voice, level.speakers[k % kSpeakers],
                                                         level.events[k % kEvents], {}, glm::vec3(0.0f), entt::null);
            said += r.said;
        }
    }
    benchmark::DoNotOptimize(said);
    state.counters["said"] = benchmark::Counter(said, benchmark::Counter::kAvgIterations);
}
BENCHMARK(Trigger)->Name("Trigger/quillmoor")->Unit(benchmark::kMicrosecond);

// ---- the floor

struct FlatDefinition {
    std::array<float, kLines> weights{};
    std::uint32_t recent = 0;
    int last = -1;
    double lastSaid = -1e9;
};

struct FlatBarks {
    std::array<FlatDefinition, kVoices * kEvents> definitions;
    std::vector<std::array<double, kEvents>> spokenAt;
    std::vector<double> lineSaidAt = std::vector<double>(kVoices * kEvents * kLines, -1e9);
    std::vector<std::pair<int, std::int32_t>> active;
    std::vector<glm::vec3> positions;
    double lastBark = -1e9;
    std::array<std::array<int, 10>, kEvents> reasons{};
    std::mt19937 random{kx::Barks::kSeed};

    FlatBarks() : spokenAt(kSpeakers) {
        for (auto& at : spokenAt) at.fill(-1e9);
        for (FlatDefinition& d : definitions)
            for (int l = 0; l < kLines; ++l) d.weights[l] = 1.0f + l % 3;
        for (int s = 0; s < kSpeakers; ++s) positions.emplace_back(float(s % 20) * 2.0f, 0.0f, float(s / 20) * 2.0f);
    }
    bool Refuse(int event, int reason) {
        ++reasons[event][reason];
        return false;
    }
    bool Trigger(kx::Scene& scene, AcceptingVoice& voice, int speaker, int event) {
        const double now = voice.now;
        FlatDefinition& d = definitions[(speaker % kVoices) * kEvents + event];
        std::erase_if(active, [&](const std::pair<int, std::int32_t>& a) {
            kx::LineStatus status;
            return !voice.LineStatus(entt::entity(a.first + 1), status) || status.id != a.second;
        });
        if (glm::distance(glm::vec3(0.0f), positions[speaker]) > 45.0f) return Refuse(event, 2);
        if (now - spokenAt[speaker][event] < 4.0) return Refuse(event, 3);
        if (now - d.lastSaid < 0.0) return Refuse(event, 4);
        bool barking = false;
        for (const auto& a : active) barking |= a.first == speaker;
        if (!barking && (active.size() >= 2 || now - lastBark < 0.35)) return Refuse(event, 7);
        const int base = ((speaker % kVoices) * kEvents + event) * kLines;
        std::array<int, kLines> candidates;
        int n = 0;
        for (int l = 0; l < kLines; ++l)
            if (!(d.recent >> l & 1u) && now - lineSaidAt[base + l] >= 20.0) candidates[n++] = l;
        if (n == 0) {
            d.recent = d.last >= 0 ? 1u << d.last : 0u;
            for (int l = 0; l < kLines; ++l)
                if (l != d.last) candidates[n++] = l;
        }
        float total = 0.0f;
        for (int i = 0; i < n; ++i) total += d.weights[candidates[i]];
        float r = float(random() >> 8) * (1.0f / 16777216.0f) * total;
        int chosen = candidates[0];
        for (int i = 0; i < n; ++i)
            if ((r -= d.weights[candidates[i]]) <= 0.0f) {
                chosen = candidates[i];
                break;
            }
        const std::int32_t id = voice.Say(scene, nullptr, entt::entity(speaker + 1), kx::SayOptions{});
        d.recent |= 1u << chosen;
        d.last = chosen;
        spokenAt[speaker][event] = d.lastSaid = lastBark = lineSaidAt[base + chosen] = now;
        std::erase_if(active, [&](const std::pair<int, std::int32_t>& a) { return a.first == speaker; });
        active.push_back({speaker, id});
        return true;
    }
};

void TriggerFloor(benchmark::State& state) {
    kx::Scene scene;
    FlatBarks barks;
    AcceptingVoice voice;
    int said = 0;
    for (auto _ : state) {
        for (int k = 0; k < kCalls; ++k) {
            voice.now += kStep;
            said += barks.Trigger(scene, voice, k % kSpeakers, k % kEvents);
        }
    }
    benchmark::DoNotOptimize(said);
    state.counters["said"] = benchmark::Counter(said, benchmark::Counter::kAvgIterations);
}
BENCHMARK(TriggerFloor)->Name("Trigger/floor")->Unit(benchmark::kMicrosecond);

} // namespace
