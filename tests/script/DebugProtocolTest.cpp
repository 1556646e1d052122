// The debugger's wire form: how received bytes become request bodies (and which header blocks
// end the connection), how a header's length is read, which bodies are requests, and the bytes
// of an outgoing message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "script/DebugProtocol.h"

namespace {

using kx::DebugFraming;

// The length counts the body's bytes and nothing follows the body, so results can be joined:
// Framed(a) + Framed(b) is two messages back to back.
std::string Framed(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }

struct FramingCase {
    const char* name;
    std::vector<std::string> receives;  // the bytes of each receive, in order
    // An empty body counts as a message too: a header block with a length of 0, or with no length,
    // appears here as "".
    std::vector<std::string> bodies;    // every body taken out, in order
    bool refused = false;               // the connection ends
};

// Drains the framing after each receive, so a message split anywhere must come out once, when its
// last byte has arrived. Bodies taken before a refusal stay in the list, as in the last row, where
// a is taken and the GET line then ends the connection.
TEST(DebugFraming, TakesEachCompleteBodyAndRefusesWhatIsNotTheProtocol) {
    // Both texts are 15 bytes long, the number written by hand in the rows below.
    const std::string a = R"({"command":"a"})", b = R"({"command":"b"})";
    // The length is right for a, so the refusal comes from the HTTP lines and not from a
    // miscounted body.
    const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n\r\n" + a;
    // 16777217 is 16 * 1024 * 1024 + 1, one byte too many, and is refused from the header alone,
    // before any body byte arrives.
    const FramingCase cases[] = {
        {"two messages in one receive", {Framed(a) + Framed(b)}, {a, b}},
        {"one message over three receives", {"Content-Len", "gth: 15\r\n\r\n{\"comm", "and\":\"a\"}"}, {a}},
        {"the blank line split between receives", {"Content-Length: 15\r\n\r", "\n" + a}, {a}},
        {"a length of 0, then the next message", {"Content-Length: 0\r\n\r\n" + Framed(a)}, {"", a}},
        {"a block without a length, then the next message", {"Content-Type: application/json\r\n\r\n" + Framed(b)}, {"", b}},
        {"Content-Type in any case", {"content-type: x\r\nContent-Length: 15\r\n\r\n" + a}, {a}},
        {"the first of two lengths", {"Content-Length: 15\r\nContent-Length: 3\r\n\r\n" + a}, {a}},
        {"an incomplete body waits", {"Content-Length: 15\r\n\r\n{\"com"}, {}},
        {"a browser's POST", {post}, {}, true},
        {"a browser's POST told before its blank line", {"POST / HTTP/1.1\r\n"}, {}, true},
        {"a Host field", {"Host: 127.0.0.1\r\nContent-Length: 15\r\n\r\n" + a}, {}, true},
        {"an Origin field", {"Content-Length: 15\r\nOrigin: http://example.com\r\n\r\n" + a}, {}, true},
        {"a Cookie field", {"Cookie: id=1\r\n\r\n"}, {}, true},
        {"a length spelt otherwise", {"content-length: 15\r\n\r\n" + a}, {}, true},
        {"a length inside another line", {"X-Note: Content-Length: 15\r\n\r\n" + a}, {}, true},
        {"a line ending in a bare line feed", {"Content-Length: 15\n\r\n\r\n" + a}, {}, true},
        {"a folded line", {"Content-Length: 15\r\n  more\r\n\r\n" + a}, {}, true},
        {"a length past 16 MiB", {"Content-Length: 16777217\r\n\r\n"}, {}, true},
        {"a negative length", {"Content-Length: -1\r\n\r\n"}, {}, true},
        {"a good message, then a refused block", {Framed(a) + "GET / HTTP/1.1\r\n"}, {a}, true},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        DebugFraming framing;
        std::vector<std::string> bodies;
        bool refused = false;
        for (const std::string& bytes : c.receives) {
            framing.Append(bytes.data(), bytes.size());
            for (;;) {
                std::string_view body;
                const DebugFraming::Step step = framing.Next(body);
                if (step == DebugFraming::Step::NeedMore) break;
                if (step == DebugFraming::Step::Refused) {
                    refused = true;
                    break;
                }
                // The view doesn't own its bytes, so the body is copied before a later Next or
                // Append can change what it points to.
                bodies.emplace_back(body);
            }
            if (refused) break;
        }
        EXPECT_EQ(bodies, c.bodies);
        EXPECT_EQ(refused, c.refused);
    }
}

TEST(DebugFraming, AHeaderThatNeverEndsIsRefusedAtTheCapAndAMessageAtTheCapIsTaken) {
    DebugFraming framing;
    const std::string block(8192, 'x');
    DebugFraming::Step step = DebugFraming::Step::NeedMore;
    size_t received = 0;
    // The second condition ends the loop even if nothing is refused; the check on step then fails
    // instead of the test hanging.
    while (step == DebugFraming::Step::NeedMore && received <= kx::kDebugMessageCap + block.size()) {
        framing.Append(block.data(), block.size());
        received += block.size();
        std::string_view body;
        step = framing.Next(body);
    }
    EXPECT_EQ(step, DebugFraming::Step::Refused);
    EXPECT_GT(received, kx::kDebugMessageCap);

    DebugFraming big;
    // Two quotes and cap - 2 letters make a body of exactly the cap. The header's bytes come on
    // top and must not count against it.
    const std::string body = "\"" + std::string(kx::kDebugMessageCap - 2, 'y') + "\"";
    const std::string bytes = Framed(body);
    for (size_t at = 0; at < bytes.size(); at += 8192) big.Append(bytes.data() + at, std::min<size_t>(8192, bytes.size() - at));
    std::string_view taken;
    ASSERT_EQ(big.Next(taken), DebugFraming::Step::Message);
    EXPECT_EQ(taken.size(), kx::kDebugMessageCap);
    EXPECT_EQ(big.Pending(), 0u);
}

// Leading blanks and a sign are accepted, reading stops at the first other character, and no
// digits give 0. The value is cut to 32 bits: 4294967296 is 2^32 and leaves 0, while the overlong
// number saturates at the largest 64-bit value, whose low half is 4294967295. -1 wraps to the same
// number.
TEST(DebugFraming, LengthsReadAsStrtoulReadsThem) {
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {{" 15", 15},          {"15", 15},         {"\t 7", 7},          {"+7", 7},           {"12abc", 12},
                 {"abc", 0},           {"", 0},            {"-1", 4294967295u},  {"4294967295", 4294967295u},
                 {"4294967296", 0},    {"99999999999999999999999", 4294967295u}};
    for (const auto& c : cases) EXPECT_EQ(kx::ReadLengthValue(c.text), c.value) << c.text;
}

// Valid JSON isn't enough: the top level must be an object, and nesting is bounded. Three arrays
// inside an object pass, 65 do not.
TEST(DebugFraming, OnlyJsonObjectsAreRequests) {
    const struct {
        std::string body;
        bool request;
    } cases[] = {
        {R"({"command":"initialize","seq":1})", true},
        {"{}", true},
        {"", false},
        {"{", false},
        {"[1, 2]", false},
        {"5", false},
        {R"("text")", false},
        {"null", false},
        {R"({"a": [[[1]]]})", true},
        {std::string(100000, '[') + std::string(100000, ']'), false},
        {"{\"a\":" + std::string(65, '[') + std::string(65, ']') + "}", false},
        {"{\"a\":\"" + std::string(100000, '[') + "\"}", true},  // brackets inside a string nest nothing
    };
    for (const auto& c : cases) {
        nlohmann::json request;
        EXPECT_EQ(kx::ParseDebugRequest(c.body, request), c.request) << c.body.substr(0, 60);
        if (c.request) {
            EXPECT_TRUE(request.is_object());
        }
    }
}

TEST(DebugFraming, AMessageGoesOutCompactWithSortedKeysAndUtf8) {
    const nlohmann::json message{{"seq", 3}, {"body", {{"output", "h\xC3\xA9llo \xFF!"}, {"category", "stdout"}}}, {"type", "event"}};
    // The lone byte FF isn't valid UTF-8 and goes out as the three bytes EF BF BD, while the valid
    // pair C3 A9 is kept. The length is taken from these final bytes, not from characters.
    const std::string body = "{\"body\":{\"category\":\"stdout\",\"output\":\"h\xC3\xA9llo \xEF\xBF\xBD!\"},\"seq\":3,\"type\":\"event\"}";
    EXPECT_EQ(kx::FrameDebugMessage(message), "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

} // namespace
