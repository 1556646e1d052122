// The update feed: where it lies, how it reads, how versions are ordered, and the key-chain rule
// that decides whether an offer comes from the game's maker.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "dist/Http.h"
#include "dist/Signatures.h"
#include "dist/Update.h"

namespace kx::update {
namespace {

using Json = nlohmann::json;

// A member's text, or empty when it is absent or not a string.
std::string TextOf(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A number's whole part; 0 when absent, not a number, or out of range.
int64_t SizeOf(const Json& object) {
    const auto found = object.find("size");
    if (found == object.end() || !found->is_number()) return 0;
    if (found->is_number_integer()) return found->get<int64_t>();
    const double value = found->get<double>();
    if (!(value > -9.2e18 && value < 9.2e18)) return 0;
    return static_cast<int64_t>(value);
}

// An element that isn't an object with string "key" and "sig" becomes a link with both empty.
std::vector<KeyLink> KeyChainOf(const Json& object) {
    std::vector<KeyLink> chain;
    const auto found = object.find("key_chain");
    if (found == object.end() || !found->is_array()) return chain;
    for (const Json& element : *found) {
        KeyLink link;
        if (element.is_object() && element.contains("key") && element["key"].is_string() &&
            element.contains("sig") && element["sig"].is_string()) {
            link.key = element["key"].get<std::string>();
            link.sig = element["sig"].get<std::string>();
        }
        chain.push_back(link);
    }
    return chain;
}

// The link the walk of the chain starts at: the one after the last naming the game's key.
size_t ChainStart(const std::vector<KeyLink>& chain, const std::string& game_key) {
    size_t start = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (chain[i].key == game_key) start = i + 1;
    }
    return start;
}

bool Fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

// Fetches the feed's body into memory, stopping once it holds kMaxFeedBytes.
bool FetchFeed(const std::string& url, int timeout_ms, std::string& body, std::string* error) {
    return HttpGet(url, timeout_ms, [&body](const char* data, size_t size, int64_t) {
        body.append(data, size);
        return body.size() < kMaxFeedBytes;
    }, error);
}

// "No update" and "the feed is down" read differently in the log, once a run.
void SayFeedUnreachable(const std::string& url, const std::string& reason) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    Log(LogLevel::Info, "Update: the feed at %s can't be reached (%s); no update offered", url.c_str(), reason.c_str());
}

} // namespace

std::vector<int64_t> ParseVersion(const std::string& text) {
    std::vector<int64_t> numbers;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t dot = text.find('.', begin);
        if (dot == std::string::npos) dot = text.size();
        numbers.push_back(std::atoll(text.substr(begin, dot - begin).c_str()));
        begin = dot + 1;
    }
    return numbers;
}

bool VersionNewer(const std::string& offered, const std::string& running) {
    std::vector<int64_t> a = ParseVersion(offered);
    std::vector<int64_t> b = ParseVersion(running);
    const size_t length = std::max(a.size(), b.size());
    a.resize(length, 0);
    b.resize(length, 0);
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return false;
}

std::string JoinUrl(const std::string& base, const std::string& name) {
    if (name.size() >= 3 && name.find("://") != std::string::npos) return name;
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

std::string OfferMessage(const std::string& id, const Info& offer) {
    // The platform line is a constant of the signed format.
    return "Quillmoor update 1\n" + id + "\nwindows\n" + offer.version + "\n" + offer.sha512 + "\n" +
           std::to_string(offer.size) + "\n";
}

std::string KeyChangeMessage(const std::string& id, const KeyLink& link) {
    return "Quillmoor update key 1\n" + id + "\n" + link.key + "\n";
}

bool ParseFeed(const std::string& body, Info& offer) {
    const Json feed = Json::parse(body, nullptr, false);
    if (feed.is_discarded() || !feed.is_object() || !feed.contains("version") || !feed.contains("url")) return false;
    // A "version" or "url" of another type counts as absent.
    if (!feed["version"].is_string() || !feed["url"].is_string()) return false;
    offer = Info{};
    offer.version = TextOf(feed, "version");
    offer.url = TextOf(feed, "url");
    offer.sha512 = TextOf(feed, "sha512");
    offer.page = TextOf(feed, "page");
    offer.notes = TextOf(feed, "notes");
    offer.sig = TextOf(feed, "sig");
    offer.size = SizeOf(feed);
    offer.key_chain = KeyChainOf(feed);
    return true;
}

bool VerifyOffer(const std::string& id, const Info& offer, const std::string& update_key, std::string* error) {
    std::vector<uint8_t> key_bytes;
    if (update_key.empty() || !Base64DecodeStrict(update_key, key_bytes) || key_bytes.size() != 32)
        return Fail(error, "the game's update key isn't valid");
    if (offer.sig.empty()) return Fail(error, "the update isn't signed");
    std::string current = update_key;
    for (size_t i = ChainStart(offer.key_chain, update_key); i < offer.key_chain.size(); ++i) {
        const KeyLink& link = offer.key_chain[i];
        if (!VerifySignature(current, link.sig, KeyChangeMessage(id, link)))
            return Fail(error, "the update's change of key isn't signed by this game's maker");
        current = link.key;
    }
    if (offer.sha512.empty() || !VerifySignature(current, offer.sig, OfferMessage(id, offer)))
        return Fail(error, "the update isn't signed by this game's maker");
    if (current != update_key) Log(LogLevel::Info, "Update: signed by this game's maker's new key");
    return true;
}

bool Check(const std::string& update_feed, const std::string& id, const std::string& running_version,
           const std::string& update_key, Info* info, int timeout_ms, std::string* error) {
    if (error) error->clear();
    std::string body;
    const std::string url = JoinUrl(update_feed, id + ".json");
    std::string unreachable;
    if (!FetchFeed(url, timeout_ms, body, &unreachable)) {
        SayFeedUnreachable(url, unreachable);
        if (error) *error = unreachable;
        return false;
    }
    Info offer;
    if (!ParseFeed(body, offer)) return Fail(error, "the update feed isn't valid");
    if (info) *info = offer;
    if (!VersionNewer(offer.version, running_version)) return false;
    std::string reason;
    if (!VerifyOffer(id, offer, update_key, &reason)) {
        Log(LogLevel::Warn, "Update %s not offered: %s", offer.version.c_str(), reason.c_str());
        if (error) *error = reason;
        return false;
    }
    return true;
}

} // namespace kx::update
