#pragma once
// The engine's web client: a streaming GET and a bounded POST over http and https. Every failure
// comes back as one short text a player can be shown as it is. KX_HTTP_CA_FILE, when set, names
// a PEM file of certificate authorities trusted besides the system's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kx {

// Receives each piece of a GET body (at most kHttpChunkBytes) with the answer's Content-Length
// (0 when it has none); false stops the transfer.
using HttpSink = std::function<bool(const char* data, size_t size, int64_t total)>;

constexpr size_t kHttpChunkBytes = 65536;
// A POST keeps its answer's pieces while it holds fewer bytes than this.
constexpr size_t kHttpPostAnswerBytes = 65536;

// Fetches `url` and streams its body to `sink`. True only when the server answered 200 and the
// whole body went to the sink. `timeout_ms` bounds the connect and any stall of the transfer (no
// byte for that long), not the whole download. Redirects are followed within http and https,
// never from https to plain http.
bool HttpGet(const std::string& url, int timeout_ms, const HttpSink& sink, std::string* error);

// Posts `body` to `url` with the Content-Type header. True as soon as any answer came, whatever
// its status (stored in `status`), with the first part of its body in `response`; false when
// none did, with the failure text in `error`.
bool HttpPost(const std::string& url, const std::string& body, const std::string& content_type, int timeout_ms,
              int* status, std::string* response, std::string* error);

} // namespace kx
