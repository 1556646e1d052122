#pragma once
// Plain HTTP(S) requests of the distribution code.
#include <string>

namespace kx {

// Posts `body` to `url`. True once any response arrived (its status and body out); false when
// none did, with the transport's error text.
bool HttpPost(const std::string& url, const std::string& body, const std::string& content_type, long timeout_ms,
              long* status, std::string* response, std::string* error);

} // namespace kx
