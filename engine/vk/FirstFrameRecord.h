#pragma once
// The pipelines each level's first frame read on its last start, kept in the user data folder
// beside the pipeline cache ("vulkan_first_frame.txt"). The next start of that level makes those
// before its first frame and the rest of the catalogue after it on the catalogue's threads; a
// level with no entry, or one written for another catalogue, gets the renderer's own first set.
// One line a level: the catalogue's queue hash (vk::PipelineBatch::QueueHash) in hex, the jobs'
// queued places joined by commas, a tab and the level. A line that doesn't read is skipped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kx::vk {

struct FirstFrameEntry {
    uint64_t queue_hash = 0;
    std::vector<size_t> jobs;   // queued places, in the order the frame first read them
    std::string level;
};

class FirstFrameRecord {
public:
    // The levels kept: the most recently started first, the oldest dropped.
    static constexpr size_t kMaxLevels = 32;
    // More places than this on a line, or a place past it, and the line is not read.
    static constexpr size_t kMaxJobs = 4096;

    // Reads the file (none, or one that doesn't read: no entries).
    void Load(const std::filesystem::path& path);
    // Replaces the file atomically; false, the failure logged, when it can't.
    bool Save(const std::filesystem::path& path) const;

    void Parse(const std::string& text);
    std::string Text() const;

    // The entry of `level` for a catalogue of `queueHash` (null: none).
    const FirstFrameEntry* Find(const std::string& level, uint64_t queueHash) const;
    // Puts `entry` first, in place of its level's older one; false when that one was the same.
    bool Keep(FirstFrameEntry entry);

    const std::vector<FirstFrameEntry>& Entries() const { return entries_; }

private:
    bool HasLevel(const std::string& level) const;

    std::vector<FirstFrameEntry> entries_;
};

} // namespace kx::vk
