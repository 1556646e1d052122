/*
 * Cuts a connection's byte stream into message bodies, parses a body into a JSON request and
 * frames outgoing messages. The caller passes received bytes to Append and calls Next until it
 * stops returning Message; each body can then go to ParseDebugRequest. One buffer holds everything
 * not yet taken, and offsets into it remember how far the header lines have been judged, so a
 * message may arrive in pieces of any size. Taking a message only moves the offsets; the bytes are
 * erased by the next Append, which is why a body must be used before that.
 */
#include "script/DebugProtocol.h"

#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kx {

namespace {

// The most a request nests arrays and objects. The protocol's own nest a handful of levels; a
// body of nothing but brackets would otherwise make one parsed value per byte.
constexpr int kMaxRequestDepth = 64;

// A header field name's bytes (the token characters of HTTP).
bool TokenByte(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating zero, so a zero byte has to be ruled out separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; }

// Field names of HTTP-like headers compare without regard to case.
bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(static_cast<unsigned char>(a[i])) != AsciiLower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Whether the nesting of arrays and objects stays within the cap (strings skipped).
bool NestingWithinCap(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxRequestDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace

uint32_t ReadLengthValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned long value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned long digit = static_cast<unsigned long>(text[i] - '0');
        // Tests before multiplying whether value * 10 + digit would pass ULONG_MAX. The loop still
        // runs on, but the flag decides the result.
        if (value > (ULONG_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    if (overflow) return static_cast<uint32_t>(ULONG_MAX);
    // As with strtoul, a minus sign wraps round: "-1" gives 4294967295, which Next refuses as too
    // large.
    return static_cast<uint32_t>(negative ? 0UL - value : value);
}

void DebugFraming::Append(const char* data, std::size_t size) {
    // Drops the taken bytes and moves the offsets back by the same amount. `body_` means something
    // only once a header is complete, so it is left alone otherwise.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        line_ -= start_;
        if (header_done_) body_ -= start_;
        start_ = 0;
    }
    buffer_.append(data, size);
}

void DebugFraming::Clear() {
    buffer_.clear();
    start_ = line_ = body_ = 0;
    header_done_ = has_length_ = false;
    length_ = 0;
}

DebugFraming::Step DebugFraming::ReadHeader() {
    for (;;) {
        const char* from = buffer_.data() + line_;
        const void* found = std::memchr(from, '\n', buffer_.size() - line_);
        // `line_` stays at the start of the unfinished line, so the next call resumes there
        // without judging earlier lines again.
        if (!found) return buffer_.size() - start_ > kDebugMessageCap ? Step::Refused : Step::NeedMore;
        const size_t end = static_cast<size_t>(static_cast<const char*>(found) - buffer_.data());
        // Lines end with CR LF; a bare LF, or a CR inside a line, is no header of this protocol.
        if (end == line_ || buffer_[end - 1] != '\r') return Step::Refused;
        const std::string_view line(from, end - 1 - line_);
        if (line.empty()) {
            header_done_ = true;
            body_ = end + 1;
            return Step::Message;
        }
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return Step::Refused;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        for (char c : name)
            if (!TokenByte(static_cast<unsigned char>(c))) return Step::Refused;
        if (value.find('\r') != std::string_view::npos) return Step::Refused;
        if (name == "Content-Length") {
            // The first Content-Length counts; a repeated one is let through but its value is
            // ignored.
            if (!has_length_) length_ = ReadLengthValue(value);
            has_length_ = true;
        } else if (!SameLetters(name, "Content-Type")) {
            return Step::Refused;
        }
        line_ = end + 1;
    }
}

DebugFraming::Step DebugFraming::Next(std::string_view& body) {
    if (!header_done_) {
        const Step header = ReadHeader();
        if (header != Step::Message) return header;
        // Checked as soon as the header is complete, before waiting for a body of that size.
        if (length_ > kDebugMessageCap) return Step::Refused;
    }
    const size_t end = body_ + length_;
    // `header_done_` stays set, so the next call skips the header and only waits for the remaining
    // bytes.
    if (buffer_.size() < end) return Step::NeedMore;
    body = std::string_view(buffer_.data() + body_, length_);
    start_ = line_ = end;
    header_done_ = has_length_ = false;
    length_ = 0;
    return Step::Message;
}

bool ParseDebugRequest(std::string_view body, nlohmann::json& request) {
    if (body.empty() || !NestingWithinCap(body)) return false;
    // With exceptions turned off, bad JSON comes back as a discarded value. `request` is written
    // only on success.
    nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return false;
    request = std::move(value);
    return true;
}

std::string FrameDebugMessage(const nlohmann::json& message) {
    // The length counts bytes of the finished text, not characters, so the JSON is written first.
    // An empty object gives "Content-Length: 2", a blank line and {}.
    const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string framed = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    framed += body;
    return framed;
}

} // namespace kx
