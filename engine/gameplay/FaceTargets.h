#pragma once
// The morph targets a face's channels drive, kept in one block per face.
//
// Every frame a face writes each of its targets and the next frame puts them back, so both walk
// all of a face's records: they lie one after another in one array the face owns, channel 0's
// first, then channel 1's, and so on. `channels[c]` is channel c's list, a view of its stretch of
// that array with the vector interface its callers use (size, indexing, iteration, push_back,
// clear, a copy into a vector). A view holds the owner and the channel, never a pointer into the
// array, so it always sees the array as it is now; a copied face copies its block.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scene/Entity.h"

namespace kx {

// One morph target a face channel drives.
struct FaceTargetRef {
    entt::entity mesh{entt::null};
    std::int32_t index = 0;
    float base = 0.0f;          // the weight underneath the face
    float written = -1.0f;      // what the face wrote last; -1: nothing
};

// The face channels: 0 rest (never filled), 1 to 7 the visemes MBP, FV, S, AA, E, O, U, 8 jaw
// open, 9 blink left, 10 blink right, 11 blink both, 12 smile, 13 frown, 14 brow down, 15 brow up.
inline constexpr int kFaceChannels = 16;

class FaceChannelTargets {
public:
    // One channel's targets: `Owner` is the (const) block, `Ref` the (const) record.
    template <class Owner, class Ref>
    class BasicList {
    public:
        BasicList(Owner& owner, std::size_t channel) : owner_(&owner), channel_(channel) {}

        std::size_t size() const { return owner_->ChannelSize(channel_); }
        bool empty() const { return size() == 0; }
        Ref* data() const { return owner_->ChannelData(channel_); }
        Ref* begin() const { return data(); }
        Ref* end() const { return data() + size(); }
        Ref& operator[](std::size_t i) const { return data()[i]; }
        Ref& front() const { return data()[0]; }
        Ref& back() const { return data()[size() - 1]; }
        // The block's place of the channel's first record.
        std::size_t offset() const { return owner_->ChannelStart(channel_); }
        operator std::vector<FaceTargetRef>() const { return {begin(), end()}; }

        void push_back(const FaceTargetRef& ref) const { owner_->Append(channel_, ref); }
        void clear() const { owner_->Clear(channel_); }

    private:
        Owner* owner_;
        std::size_t channel_;
    };
    using List = BasicList<FaceChannelTargets, FaceTargetRef>;
    using ConstList = BasicList<const FaceChannelTargets, const FaceTargetRef>;

    // Walks the channels in order, giving each one's list.
    template <class Owner, class ListType>
    class BasicIterator {
    public:
        BasicIterator(Owner& owner, std::size_t channel) : owner_(&owner), channel_(channel) {}
        ListType operator*() const { return ListType(*owner_, channel_); }
        BasicIterator& operator++() {
            ++channel_;
            return *this;
        }
        bool operator==(const BasicIterator& other) const { return channel_ == other.channel_; }

    private:
        Owner* owner_;
        std::size_t channel_;
    };
    using iterator = BasicIterator<FaceChannelTargets, List>;
    using const_iterator = BasicIterator<const FaceChannelTargets, ConstList>;

    List operator[](std::size_t channel) { return List(*this, channel); }
    ConstList operator[](std::size_t channel) const { return ConstList(*this, channel); }
    static constexpr std::size_t size() { return kFaceChannels; }
    iterator begin() { return iterator(*this, 0); }
    iterator end() { return iterator(*this, kFaceChannels); }
    const_iterator begin() const { return const_iterator(*this, 0); }
    const_iterator end() const { return const_iterator(*this, kFaceChannels); }

    // Empties every channel.
    void Clear();

    // Every channel's records, channel after channel.
    std::span<FaceTargetRef> All() { return targets_; }
    std::span<const FaceTargetRef> All() const { return targets_; }
    // Changes with every target added or removed, and is never the same for two different sets
    // of channels, even across faces: what was worked out from the channels holds while it is
    // unchanged.
    std::uint64_t Revision() const { return revision_; }

private:
    std::size_t ChannelStart(std::size_t channel) const { return starts_[channel]; }
    std::size_t ChannelSize(std::size_t channel) const { return starts_[channel + 1] - starts_[channel]; }
    FaceTargetRef* ChannelData(std::size_t channel) { return targets_.data() + starts_[channel]; }
    const FaceTargetRef* ChannelData(std::size_t channel) const { return targets_.data() + starts_[channel]; }
    void Append(std::size_t channel, const FaceTargetRef& ref);
    void Clear(std::size_t channel);
    void Changed() { revision_ = next_revision_.fetch_add(1, std::memory_order_relaxed); }

    std::vector<FaceTargetRef> targets_;
    std::array<std::uint32_t, kFaceChannels + 1> starts_{};   // channel c is [starts_[c], starts_[c + 1])
    std::uint64_t revision_ = 0;                                // 0: no target yet
    static inline std::atomic<std::uint64_t> next_revision_{1};
};

inline void FaceChannelTargets::Append(std::size_t channel, const FaceTargetRef& ref) {
    targets_.insert(targets_.begin() + starts_[channel + 1], ref);
    for (std::size_t c = channel + 1; c < starts_.size(); ++c) ++starts_[c];
    Changed();
}

inline void FaceChannelTargets::Clear(std::size_t channel) {
    const std::uint32_t removed = starts_[channel + 1] - starts_[channel];
    if (removed == 0) return;
    targets_.erase(targets_.begin() + starts_[channel], targets_.begin() + starts_[channel + 1]);
    for (std::size_t c = channel + 1; c < starts_.size(); ++c) starts_[c] -= removed;
    Changed();
}

inline void FaceChannelTargets::Clear() {
    if (targets_.empty()) return;
    targets_.clear();
    starts_.fill(0);
    Changed();
}

} // namespace kx
