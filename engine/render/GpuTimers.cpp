/*
 * Times GPU work and brings small GPU results back to the CPU without waiting. The profiler
 * rotates through a few records of timestamp queries: a frame opens one with a start stamp, marks
 * add stamps behind it, and later frames fold it into the zones once its last stamp is ready. The
 * ring hands out a buffer slot, fences it on submit, and polling passes on the newest finished
 * result. A slot's fence is its busy flag, so every acquire must be followed by its submit before
 * the next acquire.
 */
#include "render/GpuTimers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "render_data/GlLoader.h"

namespace kx {

// Needs marks + 1 stamps, since label j names the span from stamp j to stamp j + 1. Stamps
// 1000000, 3500000 and 4000000 give 2.5 ms and 0.5 ms.
void GpuProfiler::AddFrame(const uint64_t* stamps, const char* const* labels, int marks) {
    uint64_t t = stamps[0];
    for (int j = 0; j < marks; ++j) {
        const uint64_t next = stamps[j + 1];
        // The signed cast turns a stamp below its predecessor into a small negative time instead
        // of a huge unsigned one.
        const float ms = static_cast<float>(static_cast<double>(static_cast<int64_t>(next - t)) * 1e-6);
        t = next;
        const char* label = labels[j] ? labels[j] : "";
        // Matches by text, so a label marked twice in a frame feeds one zone twice and advances
        // its frames by two.
        auto it = std::find_if(zones.begin(), zones.end(), [&](const GpuZone& z) { return z.name == label; });
        // A new zone starts at its first time. After that a 3 ms frame moves a 2 ms average to
        // 2.05.
        if (it != zones.end()) it->ms += (ms - it->ms) * 0.05f;
        else it = zones.insert(zones.end(), GpuZone{label, ms});
        // Written before the increment, so the newest time sits at (frames - 1) % 16, where
        // SettledMs starts walking back.
        it->recent[it->frames % 16] = ms;
        ++it->frames;
    }
}

double GpuZone::SettledMs() const {
    // 14 frames leave 4 to use, and from 26 on the full 16 count.
    const int32_t count = std::min(frames - kUnsettledFrames, 16);
    if (count <= 0) return ms;
    float last[16];
    for (int32_t i = 0; i < count; ++i) last[i] = recent[(frames - 1 - i) % 16];
    std::sort(last, last + count);
    return count % 2 ? last[count / 2] : 0.5 * (static_cast<double>(last[count / 2 - 1]) + last[count / 2]);
}

std::string GpuZoneSummary(const std::vector<GpuZone>& zones) {
    std::string text;
    for (const GpuZone& z : zones) {
        char value[32];
        std::snprintf(value, sizeof value, " %.1f", z.SettledMs());
        if (!text.empty()) text += "; ";
        text += z.name + value;
    }
    return text;
}

void GpuProfiler::BeginFrame() {
    if (!created_) {
        for (Record& r : records_) {
            glGenQueries(kQueries, r.queries);
            r.marks = -1;
        }
        created_ = true;
    }
    // Starts just past the current record, the oldest, and ends with the frame that has just
    // finished, so the smoothing takes frames in order.
    for (int i = 1; i <= kRecords; ++i) {
        Record& r = records_[(current_ + i) % kRecords];
        // -1 is an idle record. 0 holds only a start stamp, so it has no span to time.
        if (r.marks <= 0) continue;
        GLint available = 0;
        // Timestamps complete in order, so once the last one is available, reading the earlier
        // ones doesn't stall.
        glGetQueryObjectiv(r.queries[r.marks], GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available) continue;
        uint64_t stamps[kQueries] = {};
        for (int q = 0; q <= r.marks; ++q) glGetQueryObjectui64v(r.queries[q], GL_QUERY_RESULT, &stamps[q]);
        AddFrame(stamps, r.labels, r.marks);
        r.marks = -1;
    }
    // The record reused here is the oldest. If its stamps still weren't ready above, that frame's
    // times are dropped rather than waited for.
    current_ = (current_ + 1) % kRecords;
    Record& r = records_[current_];
    r.marks = 0;
    glQueryCounter(r.queries[0], GL_TIMESTAMP);
}

void GpuProfiler::Mark(const char* label) {
    if (!created_) return;
    Record& r = records_[current_];
    if (r.marks < 0 || r.marks >= kMaxMarks) return;
    // The label goes in at the old count and the stamp at the new one, because query 0 is the
    // frame's start.
    r.labels[r.marks] = label;
    ++r.marks;
    glQueryCounter(r.queries[r.marks], GL_TIMESTAMP);
}

// Unread frames are lost with the records, but the zones keep their times.
void GpuProfiler::Release() {
    if (created_)
        for (Record& r : records_) {
            glDeleteQueries(kQueries, r.queries);
            r = Record{};
        }
    created_ = false;
    current_ = 0;
}

// Doesn't reserve the slot: until a submit sets its fence, another call returns the same one.
int ReadbackRing::FreeSlot(uint64_t bytes) {
    int index = -1;
    for (int i = 0; i < kSlots; ++i)
        if (slots_[i].fence == nullptr) {
            index = i;
            break;
        }
    if (index < 0) return -1;
    // Small requests get 256 bytes, so a slot made for 100 bytes later serves 200 without being
    // remade.
    const uint64_t m = std::max<uint64_t>(bytes, 256);
    Slot& s = slots_[index];
    // glBufferStorage makes a buffer of fixed size, so growing means unmapping, deleting and
    // making a new one.
    if (s.capacity < bytes) {
        if (s.buffer != 0) {
            glBindBuffer(GL_COPY_WRITE_BUFFER, s.buffer);
            glUnmapBuffer(GL_COPY_WRITE_BUFFER);
            glDeleteBuffers(1, &s.buffer);
        }
        const GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
        glGenBuffers(1, &s.buffer);
        glBindBuffer(GL_COPY_WRITE_BUFFER, s.buffer);
        glBufferStorage(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(m), nullptr, flags);
        s.mapped = glMapBufferRange(GL_COPY_WRITE_BUFFER, 0, static_cast<GLsizeiptr>(m), flags);
        s.capacity = m;
        glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    }
    return index;
}

int ReadbackRing::AcquireInPlace(uint64_t bytes) {
    const int index = FreeSlot(bytes);
    if (index < 0) return -1;
    Slot& s = slots_[index];
    // No fence: the GPU is done with it, and the coherent mapping shows the zeros to the
    // commands that follow.
    if (s.mapped) std::memset(s.mapped, 0, static_cast<size_t>(std::min(s.capacity, (bytes + 3) / 4 * 4)));
    return index;
}

void ReadbackRing::SubmitInPlace(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    Slot& s = slots_[slot];
    // Comes before the fence, so that once the fence signals the shader's writes can be seen
    // through the mapping.
    glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
    if (s.fence) glDeleteSync(static_cast<GLsync>(s.fence));
    s.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ++submits_;
    s.sequence = submits_;
}

int ReadbackRing::Acquire(uint64_t bytes) {
    const int index = FreeSlot(bytes);
    if (index < 0) return -1;
    const uint64_t m = std::max<uint64_t>(bytes, 256);
    if (scratch_capacity_ < bytes) {
        if (scratch_ != 0) glDeleteBuffers(1, &scratch_);
        glGenBuffers(1, &scratch_);
        glBindBuffer(GL_COPY_READ_BUFFER, scratch_);
        glBufferData(GL_COPY_READ_BUFFER, static_cast<GLsizeiptr>(m), nullptr, GL_DYNAMIC_COPY);
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
        scratch_capacity_ = m;
    }
    const uint64_t clear = (bytes + 3) / 4 * 4;
    if (clear > 0) {
        const GLuint zero = 0;
        glBindBuffer(GL_COPY_READ_BUFFER, scratch_);
        glClearBufferSubData(GL_COPY_READ_BUFFER, GL_R32UI, 0, static_cast<GLsizeiptr>(clear), GL_RED_INTEGER,
                             GL_UNSIGNED_INT, &zero);
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
    }
    // Submit takes its copy size from here. The ring has one scratch buffer, so a second Acquire
    // before Submit would wipe the first result.
    result_size_ = bytes;
    return index;
}

void ReadbackRing::Submit(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    Slot& s = slots_[slot];
    // Makes the shader's writes to the scratch buffer visible to the copy below.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    if (result_size_ > 0 && s.buffer != 0 && scratch_ != 0) {
        glBindBuffer(GL_COPY_READ_BUFFER, scratch_);
        glBindBuffer(GL_COPY_WRITE_BUFFER, s.buffer);
        glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, static_cast<GLsizeiptr>(result_size_));
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
        glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    }
    glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
    if (s.fence) glDeleteSync(static_cast<GLsync>(s.fence));
    // Placed after the copy, so a signalled fence means the copy has finished too.
    s.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ++submits_;
    s.sequence = submits_;
}

void ReadbackRing::Poll(const std::function<void(int slot, const void* data)>& take) {
    int newest = -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = slots_[i];
        if (!s.fence) continue;
        // A timeout of zero only asks for the state.
        const GLenum state = glClientWaitSync(static_cast<GLsync>(s.fence), 0, 0);
        if (state == GL_TIMEOUT_EXPIRED) continue;
        // A failed wait (GL_WAIT_FAILED) retires the slot too, but its bytes are not trusted.
        glDeleteSync(static_cast<GLsync>(s.fence));
        s.fence = nullptr;
        if (state == GL_WAIT_FAILED) continue;
        // Older finished results are freed without being handed over: of sequences 7, 9 and 8,
        // only 9 is taken.
        if (newest < 0 || s.sequence > slots_[newest].sequence) newest = i;
    }
    // The slot is already free here, so the callback must use or copy the data before the slot is
    // acquired again.
    if (newest >= 0 && take) take(newest, slots_[newest].mapped);
}

// Only the fences go. Buffers and mappings stay for reuse, and the sequence count runs on.
void ReadbackRing::DropPending() {
    for (Slot& s : slots_) {
        if (s.fence) glDeleteSync(static_cast<GLsync>(s.fence));
        s.fence = nullptr;
    }
}

void ReadbackRing::Release() {
    for (Slot& s : slots_) {
        if (s.fence) glDeleteSync(static_cast<GLsync>(s.fence));
        if (s.buffer != 0) {
            glBindBuffer(GL_COPY_WRITE_BUFFER, s.buffer);
            if (s.mapped) glUnmapBuffer(GL_COPY_WRITE_BUFFER);
            glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
            glDeleteBuffers(1, &s.buffer);
        }
        s = Slot{};
    }
    if (scratch_ != 0) glDeleteBuffers(1, &scratch_);
    scratch_ = 0;
    scratch_capacity_ = 0;
    result_size_ = 0;
    submits_ = 0;
}

} // namespace kx
