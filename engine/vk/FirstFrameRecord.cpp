/*
 * Keeps, for each level, the list of job numbers its first frame used, tied to a hash of the queue
 * they index, and stores the lot as a small text file. Load reads the file through Parse, which
 * drops lines that don't hold up, and Save writes what Text makes of the entries. Find answers
 * when both level and hash match, so a list made for another queue is not used. Keep moves the
 * latest level to the front and lets the last one fall off when the record is full, so the order
 * of the entries is their age.
 */
#include "vk/FirstFrameRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/Files.h"

namespace kx::vk {

namespace {

// One mebibyte, the limit handed to the file read.
constexpr uint64_t kMaxFileBytes = 1u << 20;

// "3,0,17": false when a place doesn't read or there are too many.
bool ParseJobs(const std::string& text, std::vector<size_t>& jobs) {
    // Empty text gives an empty list and counts as good. After a false result the list may be
    // partly filled, so the caller has to drop it.
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        // Six digits at most keep the number far from overflow, and the digit test turns down
        // signs and spaces that strtoul would accept.
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 6) return false;
        const size_t place = size_t(std::strtoul(item.c_str(), nullptr, 10));
        if (place >= FirstFrameRecord::kMaxJobs || jobs.size() >= FirstFrameRecord::kMaxJobs) return false;
        jobs.push_back(place);
    }
    return true;
}

bool ParseLine(const std::string& line, FirstFrameEntry& entry) {
    const size_t space = line.find(' '), tab = line.find('\t');
    // The first space ends the hash and the first tab ends the jobs, so a level name may hold
    // spaces. Sixteen hex digits are what 64 bits can take.
    if (space == std::string::npos || tab == std::string::npos || space == 0 || tab < space || space > 16) return false;
    const std::string hash = line.substr(0, space);
    if (hash.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    entry.queue_hash = std::strtoull(hash.c_str(), nullptr, 16);
    entry.level = line.substr(tab + 1);
    // In "1f 3,0", a tab, then "cave", the space is at 2 and the tab at 6, so three characters
    // from place 3 give "3,0"; the hash is 31.
    return ParseJobs(line.substr(space + 1, tab - space - 1), entry.jobs);
}

} // namespace

void FirstFrameRecord::Parse(const std::string& text) {
    entries_.clear();
    std::stringstream in(text);
    for (std::string line; std::getline(in, line) && entries_.size() < kMaxLevels;) {
        FirstFrameEntry entry;
        // One bad line doesn't cost the others. Of two lines for a level the first wins, which is
        // the newer one in the order Keep maintains.
        if (ParseLine(line, entry) && !HasLevel(entry.level)) entries_.push_back(std::move(entry));
    }
}

std::string FirstFrameRecord::Text() const {
    std::string text;
    char hash[24];
    for (const FirstFrameEntry& entry : entries_) {
        // Lowercase hex without leading zeros, as ParseLine reads it. Sixteen digits, the space
        // and the end mark need 18 of the 24 bytes.
        std::snprintf(hash, sizeof hash, "%llx ", static_cast<unsigned long long>(entry.queue_hash));
        text += hash;
        for (size_t i = 0; i < entry.jobs.size(); ++i) text += (i ? "," : "") + std::to_string(entry.jobs[i]);
        text += "\t" + entry.level + "\n";
    }
    return text;
}

void FirstFrameRecord::Load(const std::filesystem::path& path) {
    std::string text;
    // Cleared first, so an empty path or a failed read leaves an empty record and not the previous
    // one.
    entries_.clear();
    if (!path.empty() && ReadWholeFile(path, text, kMaxFileBytes)) Parse(text);
}

bool FirstFrameRecord::Save(const std::filesystem::path& path) const { return WriteBytesAtomic(path, Text()); }

bool FirstFrameRecord::HasLevel(const std::string& level) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const FirstFrameEntry& e) { return e.level == level; });
}

const FirstFrameEntry* FirstFrameRecord::Find(const std::string& level, uint64_t queueHash) const {
    // The pointer leads into the record's own entries, so it must not be held across a Parse, Load
    // or Keep.
    for (const FirstFrameEntry& entry : entries_)
        if (entry.level == level && entry.queue_hash == queueHash) return &entry;
    return nullptr;
}

bool FirstFrameRecord::Keep(FirstFrameEntry entry) {
    // A level in the file holds one line, of the catalogue it last started with.
    const auto old = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const FirstFrameEntry& e) { return e.level == entry.level; });
    // False means the record already says exactly this with the level in front, so there is
    // nothing new to save. The same entry further back still moves to the front and returns true.
    if (old == entries_.begin() && old != entries_.end() && old->queue_hash == entry.queue_hash && old->jobs == entry.jobs)
        return false;
    if (old != entries_.end()) entries_.erase(old);
    entries_.insert(entries_.begin(), std::move(entry));
    // The new entry is already in front, so the cut takes the level kept longest ago.
    if (entries_.size() > kMaxLevels) entries_.resize(kMaxLevels);
    return true;
}

} // namespace kx::vk
