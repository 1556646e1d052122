// The mixer's snapshots (named sets of bus volumes and low-pass cutoffs, faded between), the
// duck rules (one bus lowered while another is loud) and the per-frame bus step that turns them
// and the player's volumes into each bus node's gain and cutoff.
#include <algorithm>
#include <cmath>

#include "audio/AudioImpl.h"

namespace kx {

namespace {

// The cutoff in Hz that stands for no low-pass: FilterEffect takes a target this high as
// coefficient 1 and lets the input through unfiltered.
constexpr float kOpen = 20000.0f;

bool IsBus(std::int32_t bus) { return bus >= 0 && bus < kBusCount; }

// What each bus ducks to this frame, and how fast.
struct DuckTarget {
    float target = 1.0f;
    float attack = 0.08f;
    float release = 0.6f;
};

// The levels read here are those the last UpdateBuses stored. Rules on the same bus don't
// multiply: with 0.5 and 0.3 both triggered, the bus goes to 0.3 at that rule's speeds.
void FindDuckTargets(const AudioSystem::Impl& s, DuckTarget (&ducks)[kBusCount]) {
    for (const DuckRule& rule : s.duck_rules) {
        if (!IsBus(rule.ducked) || !IsBus(rule.trigger)) continue;
        DuckTarget& d = ducks[rule.ducked];
        if (s.bus_state[rule.trigger].level > rule.threshold && d.target > rule.amount) {
            d.target = std::clamp(rule.amount, 0.0f, 1.0f);
            d.attack = rule.attack;
            d.release = rule.release;
        } else if (d.target == 1.0f) {
            // A quiet rule still leaves its release, so the bus comes back up at the rule's own
            // speed once the trigger falls silent.
            d.release = rule.release;
        }
    }
}

// Covers about 63% of the distance in one time constant, whatever the frame rate: from 1 towards
// 0.5 with dt equal to the attack gives 0.684. The snap at the end lets the gain reach its target
// exactly.
float GlideDuck(float gain, const DuckTarget& d, float dt) {
    const float time = d.target < gain ? d.attack : d.release;
    gain += (1.0f - std::exp(-dt / std::max(0.001f, time))) * (d.target - gain);
    return std::fabs(d.target - gain) < 0.0001f ? d.target : gain;
}

} // namespace

float AudioSystem::UpdateBuses(float dt) {
    Impl& s = *impl_;
    dt = std::max(0.0f, dt);
    // A fade of 0 ends at once, which also keeps the division away from zero.
    if (s.snapshot_progress < 1.0f)
        s.snapshot_progress = s.snapshot_fade > 0.0f ? std::min(1.0f, s.snapshot_progress + dt / s.snapshot_fade) : 1.0f;
    DuckTarget ducks[kBusCount];
    FindDuckTargets(s, ducks);
    const float progress = s.snapshot_progress;
    for (std::int32_t bus = 0; bus < kBusCount; ++bus) {
        BusState& b = s.bus_state[bus];
        b.volume = std::clamp(s.user_volume[bus], 0.0f, 1.0f);
        b.snapshot_volume = b.from_volume + (b.to_volume - b.from_volume) * progress;
        // The cutoff moves by equal ratios, as pitch is heard: halfway from 20000 to 200 is 2000.
        // This needs from_lowpass above 0, which SetSnapshot ensures with its floor of 20.
        b.snapshot_lowpass = b.from_lowpass * std::pow(b.to_lowpass / b.from_lowpass, progress);
        b.duck_gain = GlideDuck(b.duck_gain, ducks[bus], dt);
        b.duck = b.duck_gain;
        b.gain = b.snapshot_volume * b.volume * b.duck_gain;
        SetFilterGain(s.buses[bus], b.gain);
        SetFilterCutoff(s.buses[bus], b.snapshot_lowpass);
        // Measured after the node's gain, so a trigger bus that is turned down also ducks others
        // less readily.
        b.level = FilterLevel(s.buses[bus]);
    }
    return s.bus_state[kBusCount - 1].level;
}

void AudioSystem::DefineSnapshot(const std::string& name, const std::vector<SnapshotEntry>& entries) {
    impl_->snapshots[name] = entries;
}

bool AudioSystem::SetSnapshot(const std::string& name, float fade) {
    Impl& s = *impl_;
    static const std::vector<SnapshotEntry> kEveryBusOpen;
    const std::vector<SnapshotEntry>* entries = &kEveryBusOpen;
    if (name != "default") {
        const auto found = s.snapshots.find(name);
        if (found == s.snapshots.end()) return false;
        entries = &found->second;
    }
    for (std::int32_t bus = 0; bus < kBusCount; ++bus) {
        BusState& b = s.bus_state[bus];
        // The fade starts from the values in force now, so switching halfway from 1 to 0 goes on
        // from 0.5 without a jump.
        b.from_volume = b.snapshot_volume;
        b.from_lowpass = std::max(20.0f, b.snapshot_lowpass);
        // A bus the snapshot doesn't list goes to full volume and open; of several entries for one
        // bus, the last counts.
        b.to_volume = 1.0f;
        b.to_lowpass = kOpen;
        for (const SnapshotEntry& e : *entries) {
            if (e.bus != bus) continue;
            b.to_volume = std::max(0.0f, e.volume);
            // A cutoff that is not a number would reach the bus filter and silence the mix.
            b.to_lowpass = std::isnan(e.lowpass) ? kOpen : std::clamp(e.lowpass, 20.0f, kOpen);
        }
    }
    s.current_snapshot = name;
    s.snapshot_fade = std::max(0.0f, fade);
    s.snapshot_progress = 0.0f;
    // Applies the snapshot without waiting for the next frame; a dt of 0 doesn't advance the
    // ducks.
    if (s.snapshot_fade == 0.0f) UpdateBuses(0.0f);
    return true;
}

const std::string& AudioSystem::CurrentSnapshot() const { return impl_->current_snapshot; }

// Keeps one rule per pair of ducked and trigger bus. An amount of 1 or more just removes the
// pair's rule.
void AudioSystem::SetDuck(const DuckRule& rule) {
    std::vector<DuckRule>& rules = impl_->duck_rules;
    std::erase_if(rules, [&](const DuckRule& r) { return r.ducked == rule.ducked && r.trigger == rule.trigger; });
    if (rule.amount < 1.0f && rule.ducked != rule.trigger) rules.push_back(rule);
}

std::vector<DuckRule> AudioSystem::DuckRules() const { return impl_->duck_rules; }

BusReport AudioSystem::GetBusState(std::int32_t bus) const {
    if (!IsBus(bus)) return {};
    const BusState& b = impl_->bus_state[bus];
    return {b.volume, b.snapshot_volume, b.snapshot_lowpass, b.duck, b.gain, b.level};
}

} // namespace kx
