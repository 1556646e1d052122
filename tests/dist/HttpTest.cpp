// The web client against a loopback server: what reaches the sink, the failure texts, the POST's
// kept answer, redirects and HTTPS with the test's own authority.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dist/Http.h"
#include "LoopbackHttp.h"
#include "../base/TempFolder.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// What a GET handed its sink.
struct Received {
    // One size and one total are stored for each call of the sink, so a test can check every call
    // and not just the joined bytes.
    std::vector<size_t> sizes;
    std::vector<int64_t> totals;
    std::string bytes;
    // The returned function holds this, so the Received object must stay in place until the
    // transfer has ended. Returning true lets the transfer go on.
    HttpSink Sink() {
        return [this](const char* data, size_t size, int64_t total) {
            sizes.push_back(size);
            totals.push_back(total);
            bytes.append(data, size);
            return true;
        };
    }
};

std::string Pattern(size_t size) {
    std::string text(size, '\0');
    // The i / 251 part keeps the text from repeating every 26 bytes, so a lost or doubled chunk
    // changes the result. At i = 251 the sum is 1757 + 1 = 1758, which leaves 16 and gives 'q';
    // without that part it would be 'p'.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

} // namespace

TEST(HttpGet, AddressesThatAreNotWebAddressesFailBeforeAnyConnection) {
    for (const std::string url : {"127.0.0.1/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://", ""}) {
        SCOPED_TRACE(url);
        bool called = false;
        // An address that is refused replaces an older text. A sink that stops the transfer,
        // tested further down, leaves it alone.
        std::string error = "earlier";
        // The assignment is also the sink's return value, so a call would be noted and the
        // transfer would go on.
        EXPECT_FALSE(HttpGet(url, 1000, [&](const char*, size_t, int64_t) { return called = true; }, &error));
        EXPECT_EQ(error, "not a web address: " + url);
        EXPECT_FALSE(called);
        error.clear();
        int status = 0;
        EXPECT_FALSE(HttpPost(url, "b", "text/plain", 1000, &status, nullptr, &error));
        EXPECT_EQ(error, "not a web address: " + url);
    }
}

TEST(HttpGet, AnswersReachTheSinkOrFailWithTheirText) {
    struct Case {
        const char* name;
        loopback::Answer answer;
        bool ok;
        const char* error;  // after the URL's text is put in for %s
        std::string body;
        // The total the sink is told on each call: the Content-Length, or 0 when the server sends
        // none.
        int64_t total;
    };
    const std::string big = Pattern(200000);
    // The 404's own body must not reach the sink. The broken download does hand over its 10 of
    // 5000 bytes before it fails, so a caller may count the data as complete only once HttpGet
    // returns true. 52 is curl's code for an empty reply.
    const std::vector<Case> cases = {
        {"404", loopback::Reply(404, "not here"), false, "the server answered 404 for %s", "", 0},
        {"empty 200", loopback::Reply(200, ""), true, "", "", 0},
        {"no Content-Length", loopback::Reply(200, big, false), true, "", big, 0},
        {"with Content-Length", loopback::Reply(200, big), true, "", big, 200000},
        {"broken body", loopback::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n0123456789"), false,
         "the download broke off", "0123456789", 5000},
        {"closed without answer", loopback::ClosedAtOnce(), false, "couldn't reach %s (error 52)", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Server server([&](const loopback::Request&) { return c.answer; });
        const std::string url = server.Url("/feed.json");
        Received got;
        std::string error;
        EXPECT_EQ(HttpGet(url, 3000, got.Sink(), &error), c.ok) << error;
        std::string expected = c.error;
        if (const size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, url);
        EXPECT_EQ(error, expected);
        EXPECT_EQ(got.bytes, c.body);
        // Each call carries at least one byte, so for an empty 200 the sink isn't called at all.
        for (size_t size : got.sizes) {
            EXPECT_GT(size, 0u);
            EXPECT_LE(size, kHttpChunkBytes);
        }
        for (int64_t total : got.totals) EXPECT_EQ(total, c.total);
        const std::vector<loopback::Request> requests = server.Requests();
        // A failed answer isn't asked for a second time.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/feed.json");
        EXPECT_NE(requests[0].head.find("User-Agent: Quillmoor-Updater/1.0\r\n"), std::string::npos);
    }
}

TEST(HttpGet, ASinkThatStopsEndsTheTransferAndKeepsItsOwnReason) {
    for (const std::string earlier : {"", "the feed is over 1 MiB"}) {
        SCOPED_TRACE(earlier);
        loopback::Server server([](const loopback::Request&) { return loopback::Reply(200, Pattern(300000)); });
        int calls = 0;
        std::string error = earlier;
        // The comma expression counts the call and then returns false, which asks the client to
        // stop.
        EXPECT_FALSE(HttpGet(server.Url(), 3000, [&](const char*, size_t, int64_t) { return ++calls, false; }, &error));
        EXPECT_EQ(calls, 1);
        // A sink can put its own reason into error before it stops. "cancelled" is filled in only
        // where error is empty.
        EXPECT_EQ(error, earlier.empty() ? "cancelled" : earlier);
    }
}

// The time-out bounds each wait, not the whole transfer: a body that keeps coming arrives whole
// however long it takes, and one that stops coming breaks off.
TEST(HttpGet, TheTimeOutIsAStallLimitNotATransferLimit) {
    // The header promises 12 bytes: the steady pieces add up to that, the stalled one brings 6.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        int pause_ms;
        bool ok;
        const char* error;
    };
    // The steady pauses of 400 ms are far below the 2000 ms limit of each wait, though together
    // they reach it. The stalled pause of 5000 ms is well over it.
    const std::vector<Case> cases = {
        {"steady", {"ab", "cd", "ef", "gh", "ij", "kl"}, 400, true, ""},
        {"stalled", {"abcdef"}, 5000, false, "the download broke off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loopback::Answer answer = loopback::Raw(head);
        answer.pieces = c.pieces;
        answer.pause_ms = c.pause_ms;
        loopback::Server server([&](const loopback::Request&) { return answer; });
        Received got;
        std::string error;
        // The whole steady answer takes longer than the limit, and no pause comes near it: the
        // client measures speed by the second, so a pause of less than a second's margin could
        // read as a stall on a busy machine.
        EXPECT_EQ(HttpGet(server.Url(), 2000, got.Sink(), &error), c.ok) << error;
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(got.bytes, "abcdefghijkl");
        }
    }
}

TEST(HttpGet, NothingListeningGivesTheClientsCode) {
    const std::string url = "http://127.0.0.1:" + std::to_string(loopback::ClosedPort()) + "/x";
    std::string error;
    EXPECT_FALSE(HttpGet(url, 2000, [](const char*, size_t, int64_t) { return true; }, &error));
    EXPECT_EQ(error, "couldn't reach " + url + " (error 7)");  // CURLE_COULDNT_CONNECT
    error.clear();
    // Status and response may be null when the caller doesn't need them.
    EXPECT_FALSE(HttpPost(url, "x", "text/plain", 2000, nullptr, nullptr, &error));
    EXPECT_EQ(error, "couldn't reach " + url + " (error 7)");
}

TEST(HttpGet, RedirectsAreFollowedWithinTheWebButNeverDownToPlainHttp) {
    const fs::path folder = coretest::FreshTempFolder("kx-http-");
    fs::path cert, key;
    ASSERT_TRUE(loopback::MakeCertificate(folder, &cert, &key));
    coretest::SavedEnv env;
    env.Save("KX_HTTP_CA_FILE");
    // The client takes its certificate authority from this file, which lets it accept the
    // self-made certificate of the secure server.
    setenv("KX_HTTP_CA_FILE", cert.c_str(), 1);

    // The servers are built in the order in which their handlers refer to each other, secure to
    // target and plain to secure, so each one is still there while a later one can be asked.
    loopback::Server target([](const loopback::Request&) { return loopback::Reply(200, "moved body"); });
    loopback::Server secure(
        [&](const loopback::Request& r) {
            if (r.target == "/down") return loopback::Reply(302, "", true, "Location: " + target.Url("/b") + "\r\n");
            return loopback::Reply(200, "secret body");
        },
        cert, key);
    loopback::Server plain([&](const loopback::Request&) {
        return loopback::Reply(301, "", true, "Location: " + secure.Url("/up") + "\r\n");
    });

    Received up;
    std::string error;
    EXPECT_TRUE(HttpGet(plain.Url("/a"), 3000, up.Sink(), &error)) << error;
    EXPECT_EQ(up.bytes, "secret body");

    Received down;
    // The redirect down isn't followed, so the 302 itself becomes the final answer and its address
    // the one named. The empty request list proves that the plain server wasn't contacted.
    EXPECT_FALSE(HttpGet(secure.Url("/down"), 3000, down.Sink(), &error));
    EXPECT_EQ(error, "the server answered 302 for " + secure.Url("/down"));
    EXPECT_TRUE(down.bytes.empty());
    EXPECT_TRUE(target.Requests().empty());

    // A redirect that leads round in a loop ends.
    loopback::Server* self = nullptr;
    loopback::Server loop([&](const loopback::Request&) {
        return loopback::Reply(302, "", true, "Location: " + self->Url("/again") + "\r\n");
    });
    self = &loop;
    EXPECT_FALSE(HttpGet(loop.Url("/"), 3000, down.Sink(), &error));
    EXPECT_EQ(error, "the server answered with too many redirects for " + loop.Url("/again"));
    // The first request and the 10 redirects that were followed make 11. The text names the
    // address asked for last.
    EXPECT_EQ(loop.Requests().size(), 11u);

    // Without the test's authority the certificate isn't trusted.
    unsetenv("KX_HTTP_CA_FILE");
    error.clear();
    EXPECT_FALSE(HttpGet(secure.Url("/up"), 3000, down.Sink(), &error));
    // Only the beginning is compared, because the code for a refused certificate isn't fixed here.
    EXPECT_EQ(error.rfind("couldn't reach " + secure.Url("/up") + " (error ", 0), 0u) << error;
    fs::remove_all(folder);
}

TEST(HttpPost, AnyAnswerIsTrueWithItsStatusAndABoundedBody) {
    struct Case {
        int status;
        std::string answer;
        // A long answer is cut only after a whole piece has been taken, so the kept part may pass
        // kHttpPostAnswerBytes by up to 4095 bytes.
        size_t least, most;
    };
    const std::vector<Case> cases = {
        {500, "oops", 4, 4},
        {200, Pattern(100000), kHttpPostAnswerBytes, kHttpPostAnswerBytes + 4095},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        loopback::Server server([&](const loopback::Request&) { return loopback::Reply(c.status, c.answer); });
        int status = 0;
        std::string response, error;
        // The explicit length of 8 keeps the zero byte and the "x" behind it. Built from the
        // literal alone, the string would end after 6 bytes and the test would miss a body cut at
        // a zero.
        EXPECT_TRUE(HttpPost(server.Url("/crash"), std::string("QMCR1\n\0x", 8), "application/octet-stream", 3000,
                             &status, &response, &error))
            << error;
        // True means only that an answer came, even a 500, so the caller has to judge the status.
        EXPECT_EQ(status, c.status);
        EXPECT_GE(response.size(), c.least);
        EXPECT_LE(response.size(), c.most);
        // What is kept is the beginning of the answer, without gaps.
        EXPECT_EQ(response, c.answer.substr(0, response.size()));
        EXPECT_TRUE(error.empty());
        const std::vector<loopback::Request> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].body, std::string("QMCR1\n\0x", 8));
        EXPECT_NE(requests[0].head.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
        EXPECT_NE(requests[0].head.find("User-Agent: Quillmoor/1.0\r\n"), std::string::npos);
    }
}
