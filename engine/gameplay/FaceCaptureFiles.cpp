// Face-capture take files: recorders' CSV (a header naming the columns, a timecode per row) and
// JSON (an array of frames, or an object with "frames" and optional "names", "times", "fps").
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "gameplay/FaceCapture.h"

namespace kx {

namespace {

// Always returns false, so a caller can set the message and give up in one return statement. A
// null error is allowed; the message is then dropped.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Keeps digits and ASCII letters, lowered, and drops every other byte, so "Head Yaw", "head_yaw"
// and "HeadYaw" all become "headyaw", the form in which RoleOf's table is written.
std::string ReduceHeader(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string Trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && IsTrimmed(s[a])) ++a;
    while (b > a && IsTrimmed(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

// Splits at the commas outside quotes. Quote marks only switch the state and are not copied, so a
// quoted "a,b" stays one field. The last field is pushed after the loop: a line ending in a comma
// yields an empty last field.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) fields.push_back(Trim(field)), field.clear();
        else field.push_back(c);
    }
    fields.push_back(Trim(field));
    return fields;
}

// The result is lowercase and keeps its dot: "takes/a.v2.JSON" gives ".json". Cutting the folders
// off first keeps a dot in their names from counting, and a name whose only dot comes first, such
// as ".json", has no extension.
std::string Extension(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool LooksLikeJson(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // The three numbers are the bytes of a UTF-8 byte order mark, skipped like whitespace so
        // that the first real character decides.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || u == 239 || u == 187 || u == 191) continue;
        return c == '{' || c == '[';
    }
    return false;
}

// One row's time cell: its seconds, and the frame number of a four-part timecode.
struct TimeCell {
    // Empty when the cell couldn't be read; one such row makes FindTimes give up on the times of
    // the whole take.
    std::optional<double> seconds;
    std::optional<double> frame;
};

// Accepts a token only if strtod uses all of it: "12x" fails, while "12.5" passes, since the value
// needn't be an integer.
std::optional<double> WholeNumber(const std::string& token) {
    // On an empty string strtod stops at the start, which is also the end, so the test below would
    // take it for a valid 0.
    if (token.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(token.c_str(), &end);
    if (end != token.c_str() + token.size() || !std::isfinite(v)) return std::nullopt;  // "inf" is no time
    return v;
}

// One part is plain seconds; three or four are hours, minutes, seconds and a frame number, so
// "01:02:03:15" gives 3600 + 120 + 3 = 3723 seconds and frame 15. Two parts, as in "1:30", or a
// part that isn't a number give an empty result.
TimeCell ReadTimeCell(const std::string& cell) {
    std::vector<double> parts;
    std::string token;
    // The added colon ends the last token, so it is parsed by the same branch as the others.
    for (const char c : cell + ":") {
        if (c != ':' && c != ';') {
            token.push_back(c);
            continue;
        }
        const std::optional<double> v = WholeNumber(token);
        if (!v) return {};
        parts.push_back(*v);
        token.clear();
    }
    if (parts.size() == 1) return {parts[0], std::nullopt};
    if (parts.size() != 3 && parts.size() != 4) return {};
    const double seconds = parts[0] * 3600.0 + parts[1] * 60.0 + parts[2];
    // The frame stays apart from the seconds because its length depends on the rate, which
    // FindRate can tell only after all rows are in.
    return {seconds, parts.size() == 4 ? std::optional<double>(parts[3]) : std::nullopt};
}

enum class Role { Ignored, Time, Channel, Head, Eye };

struct Column {
    Role role = Role::Ignored;
    int index = 0;  // the channel, or the head / eye angle
};

// Reads a CSV take in the order of its lines: the header, then the rows.
class CsvTakeReader {
public:
    CsvTakeReader(FaceCapture& take, std::string* error) : take_(take), error_(error) {}

    bool Read(const std::string& text) {
        std::size_t start = 0;
        // The <= lets the loop run for an empty text and for what follows the last newline;
        // ReadLine skips such empty lines. Once no newline is left, end is the size, start passes
        // it and the loop stops.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (!ReadLine(text.substr(start, end - start))) return false;
            start = end + 1;
        }
        if (columns_.empty()) return Fail(error_, "no header line");
        if (take_.frames.empty()) return Fail(error_, "no frames");
        Finish();
        return true;
    }

private:
    // Empty columns_ means the header is still to come, so the first line that isn't blank is the
    // header, and blank lines are skipped wherever they stand.
    bool ReadLine(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool header = columns_.empty();
        if (header && line.size() > 2 && static_cast<unsigned char>(line[0]) == 239) line.erase(0, 3);
        line = Trim(line);
        if (line.empty()) return true;
        return header ? ReadHeader(SplitFields(line)) : ReadRow(SplitFields(line));
    }

    // Ignored fields get a column too, since ReadRow pairs cells with columns by position. A
    // header without a single channel fails here, before a row is read.
    bool ReadHeader(const std::vector<std::string>& fields) {
        bool anyChannel = false;
        for (const std::string& field : fields) {
            columns_.push_back(RoleOf(field));
            anyChannel = anyChannel || columns_.back().role == Role::Channel;
        }
        if (!anyChannel) return Fail(error_, "no ARKit blendshape columns in the header");
        return true;
    }

    // The table is tried first; its entries with an empty Column are recognised only to be
    // ignored, which keeps them out of unknown. Any other name must give exactly one channel, as
    // with none or several there is no one place for the cell's value.
    Column RoleOf(const std::string& field) {
        static const std::pair<const char*, Column> kRoles[] = {
            {"timecode", {Role::Time, 0}},       {"time", {Role::Time, 0}},        {"timestamp", {Role::Time, 0}},
            {"seconds", {Role::Time, 0}},        {"blendshapecount", {}},          {"frame", {}},
            {"lefteyeroll", {}},                 {"righteyeroll", {}},             {"headyaw", {Role::Head, 0}},
            {"headpitch", {Role::Head, 1}},      {"headroll", {Role::Head, 2}},    {"lefteyeyaw", {Role::Eye, 0}},
            {"lefteyepitch", {Role::Eye, 1}},    {"righteyeyaw", {Role::Eye, 2}},  {"righteyepitch", {Role::Eye, 3}},
        };
        const std::string reduced = ReduceHeader(field);
        for (const auto& [name, column] : kRoles)
            if (reduced == name) return column;
        const std::vector<std::int32_t> channels = ArkitChannelIndex(field);
        if (channels.size() == 1) return {Role::Channel, channels.front()};
        take_.unknown.push_back(field);
        return {};
    }

    bool ReadRow(const std::vector<std::string>& fields) {
        // A row with fewer than half the header's columns is skipped without an error: with 61
        // columns the limit is 30, so 29 fields are dropped and 30 are read. In a kept row missing
        // cells stay 0 and surplus cells are ignored.
        if (fields.size() < columns_.size() / 2) return true;
        if (take_.frames.size() >= kMaxFaceCaptureFrames) return Fail(error_, "too many frames");
        ArkitWeights weights{};
        std::array<float, 3> head{};
        std::array<float, 4> eyes{};
        TimeCell time;
        const std::size_t n = std::min(fields.size(), columns_.size());
        for (std::size_t i = 0; i < n; ++i) ReadCell(columns_[i], fields[i], weights, head, eyes, time);
        // These four lists grow together, so one index means the same row in all of them.
        take_.frames.push_back(weights);
        take_.head.push_back(head);
        take_.eyes.push_back(eyes);
        rowTimes_.push_back(time);
        return true;
    }

    void ReadCell(const Column& column, const std::string& field, ArkitWeights& weights, std::array<float, 3>& head,
                  std::array<float, 4>& eyes, TimeCell& time) {
        if (column.role == Role::Ignored) return;
        if (column.role == Role::Time) {
            // With several time columns the last one in the row wins, even if its cell can't be
            // read.
            time = ReadTimeCell(field);
            return;
        }
        char* end = nullptr;
        const float v = std::strtof(field.c_str(), &end);
        // No number was found: the value stays 0, and an empty head or eye cell doesn't count as
        // head or eye data.
        if (end == field.c_str()) return;
        const auto at = static_cast<std::size_t>(column.index);
        if (column.role == Role::Channel) weights[at] = v;
        else if (column.role == Role::Head) head[at] = v, hasHead_ = true;
        else eyes[at] = v, hasEyes_ = true;
    }

    // The rate from the largest frame number of four-part timecodes, else 60.
    void FindRate() {
        double largest = -1.0;
        for (const TimeCell& t : rowTimes_) {
            // One row without a frame number is enough to leave the rate as it was.
            if (!t.frame) return;
            largest = std::max(largest, std::floor(*t.frame));
        }
        // Frames count from 0, so the rate is one above the largest: 23 gives m = 24 and the rate
        // 24, while 28 gives m = 29 and picks 30, the first listed rate that isn't below 28.5.
        const double m = 1.0 + largest;
        // Above the listed rates m itself is the rate: a largest frame of 239 gives 240. Up to
        // 120.5 the loop below always finds one, since 120 is at least m - 0.5.
        if (m > 120.5) {
            take_.rate = static_cast<float>(m);
            haveRate_ = true;
            return;
        }
        for (const double rate : {24.0, 25.0, 30.0, 48.0, 50.0, 60.0, 120.0})
            if (rate >= m - 0.5) {
                take_.rate = static_cast<float>(rate);
                haveRate_ = true;
                return;
            }
    }

    void FindTimes() {
        // A missing or negative time leaves take_.times empty, and FinishFaceCapture then spaces
        // the frames by the rate.
        for (const TimeCell& t : rowTimes_)
            if (!t.seconds || *t.seconds < 0.0) return;
        // Timecodes count from midnight: the first time comes off in double precision, before the
        // times become floats, so that frames hours into the day stay apart.
        double first = 0.0;
        for (std::size_t i = 0; i < rowTimes_.size(); ++i) {
            const TimeCell& t = rowTimes_[i];
            // With a known rate the frame number becomes a fraction of a second: 3723 seconds and
            // frame 15 at 30 frames per second give 3723.5.
            const double time = *t.seconds + (haveRate_ && t.frame ? *t.frame / take_.rate : 0.0);
            if (i == 0) first = time;
            take_.times.push_back(static_cast<float>(time - first));
        }
    }

    // FindRate has to run before FindTimes, which divides frame numbers by the rate. Head or eye
    // lists that never received a number are emptied rather than left full of zeros.
    void Finish() {
        FindRate();
        FindTimes();
        if (!hasHead_) take_.head.clear();
        if (!hasEyes_) take_.eyes.clear();
        take_.source = "csv";
        FinishFaceCapture(take_);
    }

    FaceCapture& take_;
    std::string* error_;
    std::vector<Column> columns_;
    std::vector<TimeCell> rowTimes_;
    bool hasHead_ = false, hasEyes_ = false, haveRate_ = false;
};

using Json = nlohmann::json;

// Reads a JSON take's frames, given its document's names.
class JsonTakeReader {
public:
    JsonTakeReader(FaceCapture& take, std::string* error) : take_(take), error_(error) {}

    // The parser is told not to throw, so broken text comes back as a discarded value. The
    // document's header is read ahead of the frames, because frames that are lists need names_ to
    // place their numbers.
    bool Read(const std::string& text) {
        const Json doc = Json::parse(text, nullptr, false);
        if (doc.is_discarded()) return Fail(error_, "not JSON");
        const Json* frames = FramesOf(doc);
        if (!frames) return Fail(error_, "no \"frames\"");
        if (doc.is_object()) ReadHeader(doc);
        if (frames->size() > kMaxFaceCaptureFrames) return Fail(error_, "too many frames");
        for (const Json& frame : *frames)
            if (!ReadFrame(frame)) return false;
        // Being a set, nestedUnknown_ reports a key once however many frames repeat it.
        take_.unknown.insert(take_.unknown.end(), nestedUnknown_.begin(), nestedUnknown_.end());
        if (take_.frames.empty()) return Fail(error_, "no frames");
        Finish();
        return true;
    }

private:
    // The pointer leads into doc and is good only while doc lives. It is null unless the document
    // is an array or has an array under "frames".
    static const Json* FramesOf(const Json& doc) {
        if (doc.is_array()) return &doc;
        if (!doc.is_object()) return nullptr;
        const auto it = doc.find("frames");
        return it != doc.end() && it->is_array() ? &*it : nullptr;
    }

    // A name without a single channel is stored as -1 and a time that isn't a number as 0, so that
    // the entries after them keep their positions.
    void ReadHeader(const Json& doc) {
        if (doc.contains("fps")) take_.rate = doc.at("fps").get<float>();
        else if (doc.contains("rate")) take_.rate = doc.at("rate").get<float>();
        if (const auto names = doc.find("names"); names != doc.end() && names->is_array())
            for (const Json& name : *names) names_.push_back(ChannelOfName(name));
        if (const auto times = doc.find("times"); times != doc.end() && times->is_array())
            for (const Json& t : *times) docTimes_.push_back(t.is_number() ? t.get<float>() : 0.0f);
    }

    std::int32_t ChannelOfName(const Json& name) {
        if (!name.is_string()) return -1;
        const std::vector<std::int32_t> channels = ArkitChannelIndex(name.get<std::string>());
        if (channels.size() == 1) return channels.front();
        take_.unknown.push_back(name.get<std::string>());
        return -1;
    }

    // Elements that are neither objects nor lists are skipped without an error, so the take can
    // end up with fewer frames than the array has elements.
    bool ReadFrame(const Json& frame) {
        if (frame.is_object()) return ReadObjectFrame(frame);
        if (!frame.is_array()) return true;
        if (names_.empty()) return Fail(error_, "frames are lists of numbers but there are no \"names\"");
        ArkitWeights weights{};
        // Number i goes to the channel names_[i]: with names_ holding 17 and -1, the frame [0.4,
        // 0.9] sets channel 17 to 0.4 and drops the 0.9.
        for (std::size_t i = 0; i < frame.size() && i < names_.size(); ++i)
            if (names_[i] >= 0 && frame[i].is_number()) weights[static_cast<std::size_t>(names_[i])] = frame[i].get<float>();
        take_.frames.push_back(weights);
        // An empty head keeps this list in step with the frames, and a list has no place for a
        // time, so the times can't come from the frames any more.
        take_.head.push_back({});
        allTimed_ = false;
        return true;
    }

    // The last of the listed keys that holds an object wins; without one the frame itself is the
    // source. Unmatched keys are reported only for a nested object, since the frame's own level
    // also holds entries such as "time" and "head".
    const Json& WeightSource(const Json& frame, bool& nested) {
        const Json* source = &frame;
        nested = false;
        for (const char* key : {"blendShapes", "blendshapes", "blend_shapes", "weights", "shapes", "values"})
            if (const auto it = frame.find(key); it != frame.end() && it->is_object()) source = &*it, nested = true;
        return *source;
    }

    bool ReadObjectFrame(const Json& frame) {
        bool nested = false;
        ArkitWeights weights{};
        for (const auto& [key, value] : WeightSource(frame, nested).items()) {
            if (!value.is_number()) continue;
            const std::vector<std::int32_t> channels = ArkitChannelIndex(key);
            if (channels.size() == 1) weights[static_cast<std::size_t>(channels.front())] = value.get<float>();
            else if (nested) nestedUnknown_.insert(key);
        }
        take_.frames.push_back(weights);
        ReadFrameTimes(frame);
        take_.head.push_back(ReadHead(frame));
        return true;
    }

    void ReadFrameTimes(const Json& frame) {
        bool timed = false;
        for (const char* key : {"time", "t", "timestamp", "seconds"})
            if (const auto it = frame.find(key); it != frame.end() && it->is_number()) {
                take_.times.push_back(it->get<float>());
                timed = true;
            }
        allTimed_ = allTimed_ && timed;
    }

    // The angles come as yaw, pitch, roll, matching the CSV's head columns 0, 1 and 2. A frame
    // without a head gives zeros, and if no frame has one Finish empties the list.
    std::array<float, 3> ReadHead(const Json& frame) {
        const auto it = frame.find("head");
        if (it == frame.end()) return {};
        if (it->is_object()) {
            hasHead_ = true;
            return {it->value("yaw", 0.0f), it->value("pitch", 0.0f), it->value("roll", 0.0f)};
        }
        if (it->is_array() && it->size() >= 3) {
            hasHead_ = true;
            return {(*it)[0].get<float>(), (*it)[1].get<float>(), (*it)[2].get<float>()};
        }
        return {};
    }

    void Finish() {
        // Times found in the frames are kept only if no frame lacked one. Otherwise the document's
        // list serves, provided it has one entry per kept frame; failing that, the rate decides.
        if (!allTimed_) take_.times = docTimes_.size() == take_.frames.size() ? docTimes_ : std::vector<float>{};
        if (!hasHead_) take_.head.clear();
        take_.source = "json";
        FinishFaceCapture(take_);
    }

    FaceCapture& take_;
    std::string* error_;
    std::vector<std::int32_t> names_;
    std::vector<float> docTimes_;
    std::set<std::string> nestedUnknown_;
    bool allTimed_ = true, hasHead_ = false;
};

} // namespace

// The take is reset first, so nothing of an earlier one remains. After a failure it may be partly
// filled, so use it only when true comes back.
bool FaceCapture::ReadCsv(const std::string& text, FaceCapture& take, std::string* error) {
    take = FaceCapture{};
    return CsvTakeReader(take, error).Read(text);
}

bool FaceCapture::ReadJson(const std::string& text, FaceCapture& take, std::string* error) {
    take = FaceCapture{};
    return JsonTakeReader(take, error).Read(text);
}

// Last step of both readers: makes the times start at 0 with one per frame, then derives length
// and rate from them and brings the weights into range.
void FinishFaceCapture(FaceCapture& take) {
    if (take.times.size() == take.frames.size() && !take.times.empty()) {
        // Times past a float's range (a huge JSON number) count as not increasing.
        const bool finite = std::all_of(take.times.begin(), take.times.end(), [](float t) { return std::isfinite(t); });
        // Looks for a neighbouring pair that doesn't rise; two equal times are enough to discard
        // the whole list and fall back on the rate.
        const bool increasing = finite && std::adjacent_find(take.times.begin(), take.times.end(),
                                                             [](float a, float b) { return !(b > a); }) == take.times.end();
        if (increasing) {
            const float first = take.times.front();
            for (float& t : take.times) t -= first;
        } else {
            take.times.clear();
        }
    } else {
        take.times.clear();
    }
    if (take.times.empty())
        for (std::size_t i = 0; i < take.frames.size(); ++i)
            take.times.push_back(static_cast<float>(i) / std::max(1.0f, take.rate));
    take.length = take.times.empty() ? 0.0f : take.times.back();
    // The rate becomes the average the times really show: 61 frames ending at 2 seconds are 60
    // steps, so 30. A single frame has no length and keeps the rate it had.
    if (take.frames.size() >= 2 && take.length > 0.0f)
        take.rate = static_cast<float>(take.frames.size() - 1) / take.length;
    for (ArkitWeights& row : take.frames)
        for (float& w : row) w = std::isfinite(w) ? std::clamp(w, 0.0f, 1.0f) : 0.0f;
}

// A file that can't be read leaves the take untouched, since only the readers reset it.
bool LoadFaceCapture(const std::string& path, FaceCapture& take, std::string* error) {
    std::string text;
    const FileReadError status = ReadWholeFileChecked(path, text, kMaxFaceCaptureBytes);
    if (status == FileReadError::TooBig) return Fail(error, "too large: " + path + " is over 64 MiB");
    if (status != FileReadError::Ok) return Fail(error, "can't read " + path);
    // The extension alone is enough for JSON; under any other name the first character decides, so
    // JSON saved as ".txt" is still read as JSON.
    if (Extension(path) == ".json" || LooksLikeJson(text)) return FaceCapture::ReadJson(text, take, error);
    return FaceCapture::ReadCsv(text, take, error);
}

} // namespace kx
