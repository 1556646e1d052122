#pragma once
// The Debug Adapter Protocol's wire form: messages are a header block ("Content-Length: N",
// a blank line) and N bytes of JSON. The framing takes a connection's bytes as they arrive and
// hands out each complete body; the writer frames one outgoing message.
//
// Anything on 127.0.0.1 can connect, and a web page can make a browser send a request there, so
// a header block is taken only when every line of it is a header field of its own and the only
// fields are "Content-Length" and "Content-Type". A request line ("POST / HTTP/1.1") or any other
// field (Host, Origin, Cookie) refuses the connection before its body is looked at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kx {

// The largest body, and the most a header block may hold before its blank line arrives.
inline constexpr std::size_t kDebugMessageCap = std::size_t{16} << 20;

class DebugFraming {
public:
    enum class Step {
        NeedMore,  // no complete message yet
        Message,   // `body` holds the next message's body
        Refused,   // not the protocol, or too large: the connection must end
    };

    // Appends received bytes behind those not yet taken.
    void Append(const char* data, std::size_t size);
    // Takes the next complete message out. The body stays valid until the next call. A header
    // block without "Content-Length" gives an empty body, as does a length of 0.
    Step Next(std::string_view& body);
    void Clear();
    // Bytes received and not yet taken.
    std::size_t Pending() const { return buffer_.size() - start_; }

private:
    // Judges the header lines from `line_` on: Message once the blank line is reached (with
    // `length_` read), NeedMore while a line is incomplete, Refused for a line that isn't allowed.
    Step ReadHeader();

    std::string buffer_;
    std::size_t start_ = 0;     // the first byte not yet taken
    std::size_t line_ = 0;      // the header line being judged
    std::size_t body_ = 0;      // once the header is complete: where its body starts
    bool header_done_ = false;
    bool has_length_ = false;
    uint32_t length_ = 0;
};

// The body as a request: false for text that isn't JSON (an empty body too) or whose value isn't
// an object. Never throws.
bool ParseDebugRequest(std::string_view body, nlohmann::json& request);

// The wire form of one message: "Content-Length: N\r\n\r\n" and the JSON, compact, keys in byte
// order, text as UTF-8 with any invalid byte sequence written as U+FFFD.
std::string FrameDebugMessage(const nlohmann::json& message);

// A header value read the way the C library's strtoul reads base 10 (white space skipped, an
// optional sign, digits up to the first other byte; none give 0), kept as 32 bits.
uint32_t ReadLengthValue(std::string_view text);

} // namespace kx
