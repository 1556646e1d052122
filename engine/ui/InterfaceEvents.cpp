/*
 * Turns the interface's input into fixed-size records and back, so that a run can be replayed. At
 * each frame start ApplyAndNoteInterfaceEvents first swaps the live input for fed events, if there
 * are some, then compares the library's io with what the previous frame saw and keeps the
 * differences as the trail. TakeInterfaceEvents hands that trail out, and FeedInterfaceEvents
 * brings such bytes back for the next frame. The shared g_events carries two separate held states,
 * one for noting and one for playback.
 */
#include "ui/InterfaceEvents.h"

#include <imgui.h>

#include <GLFW/glfw3.h>

#include <cfloat>

#include <array>
#include <cmath>
#include <cstring>

namespace kx::ui {

namespace {

constexpr int32_t kButtons = 5;     // ImGuiIO::MouseDown
constexpr int32_t kKeys = 512;      // ImGuiIO::KeysDown
constexpr uint32_t kLastCharacter = 0x10FFFF;

// The input the library was given, as events last saw it: what the next frame's are told against,
// and what a playback builds up from its own events.
struct HeldInput {
    // Starts at the library's mark for no mouse, so a run whose mouse hasn't appeared yet notes no
    // position.
    ImVec2 mouse{-FLT_MAX, -FLT_MAX};
    std::array<bool, kButtons> buttons{};
    std::array<bool, kKeys> keys{};
};

struct EventState {
    HeldInput seen;                  // what the last frame's start gave the library
    HeldInput replayed;              // what the fed events built up
    std::vector<uint8_t> fed;
    // Kept apart from fed being empty: a played frame without events must still drop the live
    // input.
    bool feeding = false;
    std::vector<uint8_t> trail;      // the events of the frame that began last
} g_events;

// Copying the bytes works at any alignment and keeps the machine's own byte order in the record.
void PutU32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void PutF32(uint8_t* at, float v) { std::memcpy(at, &v, 4); }
uint32_t GetU32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
float GetF32(const uint8_t* at) {
    float v;
    std::memcpy(&v, at, 4);
    return v;
}

// Guards the array accesses in Apply, which indexes MouseDown and KeysDown without checks of its
// own. A character of 0 is refused too.
bool Sound(const InterfaceEvent& e) {
    switch (e.kind) {
        case InterfaceEventKind::MousePos:
        case InterfaceEventKind::MouseWheel: return std::isfinite(e.x) && std::isfinite(e.y);
        case InterfaceEventKind::MouseButton: return e.index >= 0 && e.index < kButtons;
        case InterfaceEventKind::Key: return e.index >= 0 && e.index < kKeys;
        case InterfaceEventKind::Character: return e.character > 0 && e.character <= kLastCharacter;
    }
    return false;
}

bool Decode(const uint8_t* at, InterfaceEvent& e) {
    const uint32_t kind = GetU32(at);
    // Checked while still a plain number, so that only the five known kinds become the enum.
    if (kind < 1 || kind > 5) return false;
    e.kind = static_cast<InterfaceEventKind>(kind);
    switch (e.kind) {
        case InterfaceEventKind::MousePos:
        case InterfaceEventKind::MouseWheel:
            e.x = GetF32(at + 4);
            e.y = GetF32(at + 8);
            break;
        case InterfaceEventKind::MouseButton:
        case InterfaceEventKind::Key: {
            e.index = static_cast<int32_t>(GetU32(at + 4));
            const uint32_t state = GetU32(at + 8);
            // A state other than 0 or 1 spoils the whole record instead of being read as down.
            if (state > 1) return false;
            e.down = state == 1;
            break;
        }
        case InterfaceEventKind::Character: e.character = GetU32(at + 4); break;
    }
    return Sound(e);
}

// Writes to the io and to held together. A key pressed in one played frame therefore stays down in
// the following ones until an event lets it go.
void Apply(const InterfaceEvent& e, ImGuiIO& io, HeldInput& held) {
    switch (e.kind) {
        case InterfaceEventKind::MousePos: io.MousePos = held.mouse = ImVec2(e.x, e.y); break;
        case InterfaceEventKind::MouseButton:
            io.MouseDown[e.index] = held.buttons[static_cast<size_t>(e.index)] = e.down;
            break;
        case InterfaceEventKind::MouseWheel:
            // Added rather than assigned, so several wheel events in one frame sum up: 1 and 2
            // scroll by 3. Wheel and characters last one frame and so aren't held.
            io.MouseWheelH += e.x;
            io.MouseWheel += e.y;
            break;
        case InterfaceEventKind::Key: io.KeysDown[e.index] = held.keys[static_cast<size_t>(e.index)] = e.down; break;
        case InterfaceEventKind::Character: io.AddInputCharacter(e.character); break;
    }
}

// The live input goes; the library gets what the playback's events built up, then this frame's.
void ReplaceLiveInput(ImGuiIO& io) {
    HeldInput& held = g_events.replayed;
    io.MousePos = held.mouse;
    for (int32_t b = 0; b < kButtons; ++b) io.MouseDown[b] = held.buttons[static_cast<size_t>(b)];
    for (int32_t k = 0; k < kKeys; ++k) io.KeysDown[k] = held.keys[static_cast<size_t>(k)];
    // Live wheel steps and typed characters must go before the events are applied, or they would
    // mix with the played ones.
    io.MouseWheel = io.MouseWheelH = 0.0f;
    io.InputQueueCharacters.resize(0);
    for (const InterfaceEvent& e : DecodeInterfaceEvents(g_events.fed)) Apply(e, io, held);
    // Events carry no modifiers, so these are derived from the keys as they stand after the last
    // event.
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

// What reached the library since the last frame's start, as events.
std::vector<InterfaceEvent> NoteFedInput(const ImGuiIO& io) {
    // Compares states, not the steps between them: a button that changed twice since the last
    // frame leaves no event. A key going down gives one event, and holding it gives none in later
    // frames. The order is fixed as position, buttons, wheel, keys, characters.
    std::vector<InterfaceEvent> events;
    HeldInput& seen = g_events.seen;
    if (io.MousePos.x != seen.mouse.x || io.MousePos.y != seen.mouse.y)
        events.push_back({InterfaceEventKind::MousePos, io.MousePos.x, io.MousePos.y});
    for (int32_t b = 0; b < kButtons; ++b)
        if (io.MouseDown[b] != seen.buttons[static_cast<size_t>(b)])
            events.push_back({InterfaceEventKind::MouseButton, 0, 0, b, io.MouseDown[b]});
    // The library zeroes the wheel and empties the character queue when a frame ends, so whatever
    // is there now is new and needs no comparison.
    if (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f)
        events.push_back({InterfaceEventKind::MouseWheel, io.MouseWheelH, io.MouseWheel});
    for (int32_t k = 0; k < kKeys; ++k)
        if (io.KeysDown[k] != seen.keys[static_cast<size_t>(k)])
            events.push_back({InterfaceEventKind::Key, 0, 0, k, io.KeysDown[k]});
    for (int i = 0; i < io.InputQueueCharacters.Size; ++i)
        events.push_back({InterfaceEventKind::Character, 0, 0, 0, false, io.InputQueueCharacters[i]});
    // Becomes the base for the next frame's comparison, so it must come after the checks above.
    seen.mouse = io.MousePos;
    for (int32_t b = 0; b < kButtons; ++b) seen.buttons[static_cast<size_t>(b)] = io.MouseDown[b];
    for (int32_t k = 0; k < kKeys; ++k) seen.keys[static_cast<size_t>(k)] = io.KeysDown[k];
    return events;
}

} // namespace

std::vector<uint8_t> EncodeInterfaceEvents(const std::vector<InterfaceEvent>& events) {
    // The zero fill covers what a kind leaves unused. Key 65 going down is written as 4, 65, 1 and
    // then 16 zero bytes.
    std::vector<uint8_t> bytes(events.size() * kInterfaceEventSize, 0);
    for (size_t i = 0; i < events.size(); ++i) {
        const InterfaceEvent& e = events[i];
        uint8_t* at = bytes.data() + i * kInterfaceEventSize;
        PutU32(at, static_cast<uint32_t>(e.kind));
        switch (e.kind) {
            case InterfaceEventKind::MousePos:
            case InterfaceEventKind::MouseWheel:
                PutF32(at + 4, e.x);
                PutF32(at + 8, e.y);
                break;
            case InterfaceEventKind::MouseButton:
            case InterfaceEventKind::Key:
                PutU32(at + 4, static_cast<uint32_t>(e.index));
                PutU32(at + 8, e.down ? 1u : 0u);
                break;
            case InterfaceEventKind::Character: PutU32(at + 4, e.character); break;
        }
    }
    return bytes;
}

std::vector<InterfaceEvent> DecodeInterfaceEvents(const std::vector<uint8_t>& bytes) {
    std::vector<InterfaceEvent> events;
    // Steps by whole records, so a bad one doesn't shift those after it. Of 60 bytes, the records
    // at 0 and 28 are read and the last 4 bytes are ignored.
    for (size_t at = 0; at + kInterfaceEventSize <= bytes.size(); at += kInterfaceEventSize) {
        InterfaceEvent e;
        if (Decode(bytes.data() + at, e)) events.push_back(e);
    }
    return events;
}

// Moves the bytes out. The next frame start overwrites the trail, so events not taken by then are
// lost.
std::vector<uint8_t> TakeInterfaceEvents() { return std::move(g_events.trail); }

// Serves one frame start. A second call before it replaces the first one's events, and an empty
// list still silences the live input for that frame.
void FeedInterfaceEvents(const std::vector<uint8_t>& bytes) {
    g_events.fed = bytes;
    g_events.feeding = true;
}

namespace detail {

void ApplyAndNoteInterfaceEvents() {
    if (!ImGui::GetCurrentContext()) return;
    ImGuiIO& io = ImGui::GetIO();
    if (g_events.feeding) ReplaceLiveInput(io);
    // Cleared after use, so a frame that nobody fed gets its live input again.
    g_events.feeding = false;
    g_events.fed.clear();
    // Noted after the replacement, so a played frame's trail describes the played input.
    g_events.trail = EncodeInterfaceEvents(NoteFedInput(io));
}

} // namespace detail

} // namespace kx::ui
