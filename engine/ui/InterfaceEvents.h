#pragma once
// The interface's input as events of 28 bytes each, for replays. This interface library release
// keeps its input as held states with no event queue, so the events are our own: what the back
// ends fed the library in a frame (the mouse's position, a button's state, the wheel, a key's
// state, a character), found just before the frame begins, and fed back the same way on playback
// in place of the live input. Main thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx::ui {

inline constexpr size_t kInterfaceEventSize = 28;

enum class InterfaceEventKind : uint32_t { MousePos = 1, MouseButton = 2, MouseWheel = 3, Key = 4, Character = 5 };

// One event as it lies in a replay: the kind, then two numbers (the mouse position or the wheel's
// x and y; a button or key index and its state; a character), zero-filled to 28 bytes.
struct InterfaceEvent {
    InterfaceEventKind kind = InterfaceEventKind::MousePos;
    float x = 0.0f, y = 0.0f;     // MousePos, MouseWheel
    int32_t index = 0;            // MouseButton, Key
    bool down = false;            // MouseButton, Key
    uint32_t character = 0;       // Character
};

std::vector<uint8_t> EncodeInterfaceEvents(const std::vector<InterfaceEvent>& events);
// The records that are sound (a known kind, a button or key in range, finite numbers, a
// character inside Unicode); a bad record, and bytes past the last whole record, are skipped.
std::vector<InterfaceEvent> DecodeInterfaceEvents(const std::vector<uint8_t>& bytes);

// The events of the frame that began last, taken out.
std::vector<uint8_t> TakeInterfaceEvents();
// The events the next frame gets instead of the live input (which is dropped).
void FeedInterfaceEvents(const std::vector<uint8_t>& bytes);

namespace detail {
// Inside the frame start, right before the library's frame begins: the fed events replace the
// live input, then what reaches the library is noted as this frame's events.
void ApplyAndNoteInterfaceEvents();
} // namespace detail

} // namespace kx::ui
