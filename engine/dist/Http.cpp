/*
 * Runs blocking web requests on libcurl. Both public calls first check the address's scheme, then
 * set curl up once, then drive a fresh easy handle owned by a Request, which frees it on every
 * return path. The GET follows redirects itself: each hop is a new request that either feeds the
 * caller's sink, fails with a text, or replaces the address for the next hop, so the scheme rule
 * is checked again at each step. The POST makes one request and collects a limited answer. The two
 * write callbacks run inside curl_easy_perform, on the caller's thread.
 */
#include "dist/Http.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace kx {

namespace {

constexpr int kMaxRedirects = 10;
constexpr size_t kPostPieceBytes = 4096;

// The once flag makes threads that send their first requests together wait for a single
// initialisation.
void StartCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The address's scheme in small letters when it splits into a scheme and a host; else empty.
std::string WebScheme(const std::string& url) {
    CURLU* parts = curl_url();
    if (!parts) return {};
    std::string scheme;
    char* text = nullptr;
    char* host = nullptr;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_SCHEME, &text, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && host[0]) {
        scheme = text;
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    // curl_free accepts null, so these lines serve whichever of the steps above failed.
    curl_free(text);
    curl_free(host);
    curl_url_cleanup(parts);
    return scheme == "http" || scheme == "https" ? scheme : std::string();
}

void Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string Unreachable(const std::string& url, CURLcode code) {
    return "couldn't reach " + url + " (error " + std::to_string(static_cast<unsigned>(code)) + ")";
}

std::string Answered(const std::string& url, long status) {
    return "the server answered " + std::to_string(status) + " for " + url;
}

// One easy handle with what every request shares: the time-outs, the schemes, the authorities.
class Request {
public:
    Request(const std::string& url, const char* agent, int timeout_ms) : curl_(curl_easy_init()) {
        if (!curl_) return;
        // Zero would make curl use its own default connect time-out, so the least value is 1 ms.
        const long timeout = std::max(1, timeout_ms);
        // curl copies string options such as this one, so url needn't outlive the constructor.
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, agent);
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps curl from using signals for its time-outs, which matters when requests run on
        // several threads.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, timeout);
        // A stall limit in place of a whole-transfer limit: long downloads aren't cut.
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // This option takes whole seconds, so the time is rounded up: 2000 ms gives 2, 2500 ms
        // gives 3 and 1 ms gives 1.
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout + 999) / 1000));
        if (const char* authorities = std::getenv("KX_HTTP_CA_FILE"); authorities && authorities[0])
            curl_easy_setopt(curl_, CURLOPT_CAINFO, authorities);  // the system's folder still counts
    }
    ~Request() {
        // curl keeps only a pointer to the header list, so the list lives as long as the request
        // and is freed here.
        if (headers_) curl_slist_free_all(headers_);
        if (curl_) curl_easy_cleanup(curl_);
    }
    // A copy would free the same handle and list twice.
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    CURL* Handle() const { return curl_; }
    void AddHeader(const std::string& line) {
        headers_ = curl_slist_append(headers_, line.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    }
    // Stays 0 when no response arrived; the callers use that to tell a failed connection from an
    // answer.
    long Status() const {
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    std::string RedirectTarget() const {
        char* target = nullptr;
        // As curl isn't told to follow redirects, it reports here where it would have gone. The
        // text belongs to the handle and is copied before the handle goes.
        curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &target);
        return target ? std::string(target) : std::string();
    }

private:
    CURL* curl_;
    curl_slist* headers_ = nullptr;
};

// What one GET hop's body callback sees and leaves.
struct GetBody {
    CURL* curl = nullptr;
    const HttpSink* sink = nullptr;
    bool checked = false;    // the status was looked at (the first piece)
    bool refused = false;    // not a 200: the body is not read
    bool cancelled = false;  // the sink said stop
    int64_t total = 0;
};

// curl takes a return value other than the byte count as an order to abort. A block larger than
// the sink's limit is split: 70000 bytes become pieces of 65536 and 4464.
size_t DeliverGetPiece(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<GetBody*>(user);
    const size_t bytes = size * count;
    // The headers have arrived before the first body bytes, so the status can be judged here,
    // before an error page or a redirect's body could reach the sink.
    if (!body.checked) {
        body.checked = true;
        long status = 0;
        curl_easy_getinfo(body.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            body.refused = true;
            return 0;
        }
        // curl gives -1 for an unknown length, which the sink sees as 0.
        curl_off_t length = -1;
        curl_easy_getinfo(body.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        body.total = length > 0 ? static_cast<int64_t>(length) : 0;
    }
    for (size_t at = 0; at < bytes; at += kHttpChunkBytes) {
        if (!(*body.sink)(data + at, std::min(kHttpChunkBytes, bytes - at), body.total)) {
            body.cancelled = true;
            return 0;
        }
    }
    return bytes;
}

enum class Hop { Done, Failed, Redirect };

// One request of a GET: its body to the sink, or the next address in `url` when redirected.
Hop GetOnce(std::string& url, int timeout_ms, const HttpSink& sink, std::string* error) {
    Request request(url, "Quillmoor-Updater/1.0", timeout_ms);
    if (!request.Handle()) {
        Fail(error, Unreachable(url, CURLE_FAILED_INIT));
        return Hop::Failed;
    }
    GetBody body;
    body.curl = request.Handle();
    body.sink = &sink;
    curl_easy_setopt(request.Handle(), CURLOPT_BUFFERSIZE, static_cast<long>(kHttpChunkBytes));
    curl_easy_setopt(request.Handle(), CURLOPT_WRITEFUNCTION, &DeliverGetPiece);
    curl_easy_setopt(request.Handle(), CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(request.Handle());
    const long status = request.Status();
    // Tested first because a stopped sink also leaves status 200 and a curl write error, which
    // would read as a broken download. A text the sink has already put in the error string is
    // kept.
    if (body.cancelled) {
        if (error && error->empty()) *error = "cancelled";
        return Hop::Failed;
    }
    // A 3xx answer without a target, such as 304, falls through to the plain status failure below.
    if (status >= 300 && status < 400 && !request.RedirectTarget().empty()) {
        const std::string target = request.RedirectTarget();
        const std::string from = WebScheme(url), to = WebScheme(target);
        // From http to https is allowed, from https to http isn't, and a target that isn't a web
        // address is refused from either.
        if (to.empty() || (from == "https" && to != "https")) {
            Fail(error, Answered(url, status));
            return Hop::Failed;
        }
        url = target;
        return Hop::Redirect;
    }
    // The status comes before curl's result, since a refused body ends in a write error that would
    // hide the server's real answer.
    if (status != 0 && status != 200) {
        Fail(error, Answered(url, status));
        return Hop::Failed;
    }
    if (result != CURLE_OK) {
        Fail(error, status == 200 ? "the download broke off" : Unreachable(url, result));
        return Hop::Failed;
    }
    return Hop::Done;
}

// Reports all bytes as taken even when it drops them, or curl would abort the transfer. The size
// is tested before each piece, so the answer can pass the limit by less than one piece: at most
// 65535 + 4096 = 69631 bytes.
size_t KeepPostPiece(char* data, size_t size, size_t count, void* user) {
    auto& answer = *static_cast<std::string*>(user);
    const size_t bytes = size * count;
    for (size_t at = 0; at < bytes; at += kPostPieceBytes)
        if (answer.size() < kHttpPostAnswerBytes) answer.append(data + at, std::min(kPostPieceBytes, bytes - at));
    return bytes;
}

} // namespace

bool HttpGet(const std::string& url, int timeout_ms, const HttpSink& sink, std::string* error) {
    if (WebScheme(url).empty()) {
        Fail(error, "not a web address: " + url);
        return false;
    }
    StartCurlOnce();
    std::string at = url;
    // Hops 0 to 10 allow eleven requests: the first address and ten redirects. An eleventh
    // redirect is the failure.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        // GetOnce overwrites its address on a redirect, so this copy names the one that was asked
        // in the error text.
        const std::string asked = at;
        switch (GetOnce(at, timeout_ms, sink, error)) {
        case Hop::Done:
            return true;
        case Hop::Failed:
            return false;
        case Hop::Redirect:
            if (hop == kMaxRedirects) Fail(error, "the server answered with too many redirects for " + asked);
            break;
        }
    }
    return false;
}

bool HttpPost(const std::string& url, const std::string& body, const std::string& content_type, int timeout_ms,
              int* status, std::string* response, std::string* error) {
    if (WebScheme(url).empty()) {
        Fail(error, "not a web address: " + url);
        return false;
    }
    StartCurlOnce();
    Request request(url, "Quillmoor/1.0", timeout_ms);
    if (!request.Handle()) {
        Fail(error, Unreachable(url, CURLE_FAILED_INIT));
        return false;
    }
    std::string answer;
    request.AddHeader("Content-Type: " + content_type);
    // A header with nothing after the colon makes curl leave that header out.
    request.AddHeader("Expect:");  // the body goes at once, without waiting for a go-ahead
    curl_easy_setopt(request.Handle(), CURLOPT_POST, 1L);
    // curl doesn't copy this buffer, so body must stay unchanged until the transfer ends. The
    // explicit size below lets it hold zero bytes.
    curl_easy_setopt(request.Handle(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(request.Handle(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(request.Handle(), CURLOPT_BUFFERSIZE, static_cast<long>(kPostPieceBytes * 4));
    curl_easy_setopt(request.Handle(), CURLOPT_WRITEFUNCTION, &KeepPostPiece);
    curl_easy_setopt(request.Handle(), CURLOPT_WRITEDATA, &answer);
    const CURLcode result = curl_easy_perform(request.Handle());
    const long code = request.Status();
    // Only a missing status counts as failure. A redirect or an error status is handed back as it
    // is, and so is an answer that broke off after its headers.
    if (code == 0) {
        Fail(error, Unreachable(url, result));
        return false;
    }
    if (status) *status = static_cast<int>(code);
    if (response) *response = std::move(answer);
    return true;
}

} // namespace kx
