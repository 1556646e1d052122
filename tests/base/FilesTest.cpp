/*
 * Checks the file helpers (whole-file reads, JSON reads, atomic writes, deletion) against real
 * files on disk. Every test starts in a folder of its own that TearDown deletes; Write puts bytes
 * there without going through the helpers, and ReadAll or the helpers' own readers then show what
 * is on disk. Failures are brought about with real obstacles: a limit on file size, folders and
 * links at the path to be written, a pipe, a device. Where a helper reports by logging, the test
 * captures standard error around the call and looks for the message. The tests need Linux, as they
 * use /proc, /dev/zero, mkfifo and setrlimit.
 */
#include "base/Files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using coretest::ReadAll;
using nlohmann::json;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = coretest::FreshTempFolder("kx-files-");
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary, so it is flushed and closed by the end of the statement and a
    // test can read the file at once. Binary mode keeps line ends and zero bytes as given.
    void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    fs::path dir_;
};

} // namespace

TEST_F(FilesTest, ReadWholeFileTakesTheBytesAsTheyAreUpToItsLimit) {
    // The length is given because a string built from the bare literal would stop at the zero byte
    // in the middle. 21 counts the 20 characters spelled out plus the literal's closing zero, so
    // the file ends in a zero byte too.
    const std::string text("line\r\nwith a \0 byte\n", 21);
    Write(dir_ / "text.bin", text);
    Write(dir_ / "empty.bin", "");
    fs::create_directories(dir_ / "folder");
    struct Case {
        const char* name;
        uint64_t limit;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {"text.bin", kx::kAnyFileSize, true, text},
        {"text.bin", 21, true, text},        // exactly at the limit
        {"text.bin", 20, false, ""},         // one byte over
        {"empty.bin", kx::kAnyFileSize, true, ""},
        {"missing.bin", kx::kAnyFileSize, false, ""},
        {"folder", kx::kAnyFileSize, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
        // Both outputs start with old content, so the comparisons below also show that a failed
        // read empties them instead of leaving what was there.
        std::string asText = "stale";
        std::vector<uint8_t> asBytes{1, 2, 3};
        EXPECT_EQ(kx::ReadWholeFile(dir_ / c.name, asText, c.limit), c.ok);
        EXPECT_EQ(kx::ReadWholeFile(dir_ / c.name, asBytes, c.limit), c.ok);
        EXPECT_EQ(asText, c.expected);
        EXPECT_EQ(asBytes, std::vector<uint8_t>(c.expected.begin(), c.expected.end()));
    }
    // Files of the system's own folders report no size and still read whole.
    std::string status;
    ASSERT_TRUE(kx::ReadWholeFile("/proc/self/status", status));
    EXPECT_NE(status.find("Name:"), std::string::npos);
    // The limit has to count bytes really read, since a check of the reported size would let this
    // file through. `status` still holds the text of the read above, so finding it empty shows the
    // refusal cleared it.
    EXPECT_FALSE(kx::ReadWholeFile("/proc/self/status", status, 8));
    EXPECT_TRUE(status.empty());
}

TEST_F(FilesTest, ReadJsonFileIsForgiving) {
    struct Case {
        const char* name;
        const char* text;  // null: no file at all
        json expected;
    };
    const Case cases[] = {
        {"missing", nullptr, json::object()},
        {"empty", "", json::object()},
        {"trailing comma", "{\"a\": 1,}", json::object()},
        {"comment", "// settings\n{\"a\": 1}", json::object()},
        {"array", "[1,2]", json::array({1, 2})},
        {"object", "{\"volume\": 0.5, \"name\": \"Åsa\"}", json{{"volume", 0.5}, {"name", "Åsa"}}},
        {"number", "42", json(42)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / (std::string(c.name) + ".json");
        // A null text skips the write and leaves no file, which is a different case from "", where
        // an empty file exists.
        if (c.text) Write(path, c.text);
        EXPECT_EQ(kx::ReadJsonFile(path), c.expected);
    }
    EXPECT_EQ(kx::ReadJsonFile(dir_), json::object()) << "a folder reads as nothing";
}

TEST_F(FilesTest, WriteFileAtomicReplacesTheFile) {
    const fs::path path = dir_ / "settings.json";
    Write(path, "{\"old\": true}");
    const json value = {{"graphics", {{"vsync", true}}}, {"name", "Åsa"}};
    EXPECT_TRUE(kx::WriteFileAtomic(path, value));
    // The file holds exactly the two-space dump, with no line break added at its end.
    EXPECT_EQ(ReadAll(path), value.dump(2));
    EXPECT_NE(ReadAll(path).find("Åsa"), std::string::npos) << "non-ASCII text stays as it is";
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
    EXPECT_EQ(kx::ReadJsonFile(path), value);
}

TEST_F(FilesTest, WriteFileAtomicSurvivesTextThatIsNotUtf8) {
    const fs::path path = dir_ / "save.json";
    // The bytes ff and fe can't occur in UTF-8, and the JSON library's dump throws on such text by
    // default. The writer has to get past that and still produce a file that parses; only the key
    // is checked afterwards, not what became of the bytes.
    json value = {{"name", std::string("bad \xff\xfe bytes")}};
    bool ok = false;
    EXPECT_NO_THROW(ok = kx::WriteFileAtomic(path, value));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(kx::ReadJsonFile(path).contains("name"));
}

// Holds the size of files this process may write to `bytes` while it lives; a write past it
// fails (the signal it would raise is ignored), as on a full device.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, because by default SIGXFSZ ends the process.
    // Only the soft limit is lowered: the hard one stays as saved, so the destructor may raise the
    // soft one again without special rights.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: the old limit comes back first, so a write can't meet the low limit
    // with the default signal action in force.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(FilesTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        const char* reason;  // said after "Could not write <target>"
        // Null when the case needs no setup. The cleanup check below also relies on this, as a
        // case with a prepare step blocks the temporary's path itself.
        void (*prepare)(const fs::path& target);
    };
    const Case cases[] = {
        // Every write is checked: one that runs out of room fails the save.
        {"write fails", "File too large", nullptr},
        // The temporary's name is taken by a folder that can't be removed as a file.
        {"folder in the way", "is in the way",
         [](const fs::path& target) { fs::create_directories(fs::path(target.string() + ".tmp") / "x"); }},
        {"no folder", "No such file or directory", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool noFolder = std::string(c.name) == "no folder";
        const fs::path target = noFolder ? dir_ / "missing" / "settings.json" : dir_ / "settings.json";
        if (!noFolder) {
            Write(target, "{\"old\": true}");
        }
        if (c.prepare) c.prepare(target);
        // 4096 bytes against the limit of 100 in the first case, so the write breaks off partway
        // and a cut temporary is there to be cleaned up.
        const std::string text(4096, 'x');
        kx::FileFailure failure;
        bool ok = true;
        {
            // Nothing may be logged while the limit holds: the captured log is a file too.
            std::optional<FileSizeLimit> limit;
            if (std::string(c.name) == "write fails") limit.emplace(100);
            ok = kx::ReplaceFileAtomically(target, text, failure);
        }
        EXPECT_FALSE(ok);
        // The message names the target the caller asked for, not the temporary on which the write
        // failed.
        EXPECT_EQ(failure.line, "Could not write " + target.string());
        EXPECT_NE(failure.reason.find(c.reason), std::string::npos) << failure.reason;
        if (!noFolder) {
            EXPECT_EQ(ReadAll(target), "{\"old\": true}");
        }
        if (!c.prepare) {
            // symlink_status looks at the path itself, so a dangling link left behind would count
            // as existing too.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp")));
        }
        // The blocking folder outlives its case, so it is cleared here; the cases share the path
        // settings.json.
        fs::remove_all(target.string() + ".tmp");
    }
}

TEST_F(FilesTest, ALinkAtTheTemporaryIsNeverWrittenThrough) {
    const fs::path target = dir_ / "settings.json";
    const fs::path precious = dir_ / "precious.txt";
    Write(precious, "precious");
    // A writer that simply opened the temporary's name would follow this link and overwrite
    // precious.txt.
    fs::create_symlink(precious, target.string() + ".tmp");
    EXPECT_TRUE(kx::WriteFileAtomic(target, json{{"new", 1}}));
    EXPECT_EQ(ReadAll(precious), "precious");
    EXPECT_EQ(kx::ReadJsonFile(target), (json{{"new", 1}}));
    // Had the link itself been renamed onto the target, the target would read correctly but be a
    // link. symlink_status tells the two apart.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp")));
}

TEST_F(FilesTest, AFailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    // A folder where the file should be: the rename can never succeed.
    const fs::path target = dir_ / "settings.json";
    // The inner folder keeps the target from being empty and serves as a marker that nothing below
    // it was touched.
    fs::create_directories(target / "inside");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kx::WriteBytesAtomic(target, "{}"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Quillmoor] warn  Could not replace " + target.string() + ": "),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

TEST_F(FilesTest, JsonNestedTooDeepIsNeitherReadNorWritten) {
    // nested(3) gives "[[[]]]": an array three levels deep and valid as JSON, so depth is the only
    // ground for refusing it.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        int depth;
        bool read;
    };
    // The first two cases sit on either side of the limit. The third is deep enough to endanger
    // the stack of code that calls itself once a level, so the refusal must come early, not after
    // the whole value is built.
    for (const Case c : {Case{kx::kMaxJsonDepth, true}, Case{kx::kMaxJsonDepth + 1, false}, Case{100000, false}}) {
        SCOPED_TRACE(c.depth);
        std::string reason;
        const json value = kx::ParseJsonText(nested(c.depth), false, &reason);
        EXPECT_EQ(value.is_discarded(), !c.read);
        if (c.read) {
            EXPECT_TRUE(kx::JsonDepthWithin(value));
        } else {
            EXPECT_NE(reason.find("nested more than 100 deep"), std::string::npos) << reason;
        }
    }

    // A value built deeper than any file may be is refused by the writer, not dumped.
    json deep = json::array();
    json* at = &deep;
    // emplace_back returns the new inner array, and `at` moves into it. The pointer stays good
    // because no array gets a second element that could move the first. The result is 201 arrays,
    // one inside the other.
    for (int i = 0; i < 200; ++i) at = &at->emplace_back(json::array());
    const fs::path path = dir_ / "deep.json";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kx::WriteFileAtomic(path, json{{"junk", deep}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warn  Could not write " + path.string() + "\n[Quillmoor] warn    a value is nested more than 100 deep\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FilesTest, OnlyRegularFilesAreReadAndEachRefusalSaysWhy) {
    const fs::path fifo = dir_ / "fifo.json";
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here;
    // a reader without a check for this would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const fs::path zero = dir_ / "zero.json";
    // Reached through a link, so the check must look at what the link leads to. Reading /dev/zero
    // would never come to an end.
    fs::create_symlink("/dev/zero", zero);
    const fs::path big = dir_ / "big.json";
    // Valid JSON for an empty array, two bytes over the limit, so size is the only reason to
    // refuse it.
    Write(big, "[" + std::string(kx::kMaxJsonFileBytes, ' ') + "]");
    Write(dir_ / "cut.json", "{\"graphics\": {\"ssao\": tr");
    struct Case {
        const char* name;
        fs::path path;
        kx::JsonFileResult result;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", dir_ / "none.json", kx::JsonFileResult::Missing, ""},
        {"folder", dir_, kx::JsonFileResult::Unreadable, "not a regular file"},
        {"fifo", fifo, kx::JsonFileResult::Unreadable, "not a regular file"},
        {"device", zero, kx::JsonFileResult::Unreadable, "not a regular file"},
        {"too large", big, kx::JsonFileResult::Unreadable, "larger than 16777216 bytes"},
        {"cut short", dir_ / "cut.json", kx::JsonFileResult::Unreadable, "parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json value;
        std::string reason;
        EXPECT_EQ(kx::ReadJsonFile(c.path, value, reason), c.result);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // The short form gives an empty object for all of these, so only the form with a result
        // and a reason tells a missing file from an unreadable one.
        EXPECT_EQ(kx::ReadJsonFile(c.path), json::object());
    }
}

TEST_F(FilesTest, RemoveFileOrEmpty) {
    // A file that was never there counts as success, since the wanted state already holds.
    EXPECT_TRUE(kx::RemoveFileOrEmpty(dir_ / "never.json"));

    const fs::path file = dir_ / "slot1.json";
    Write(file, "{\"level\": 3}");
    EXPECT_TRUE(kx::RemoveFileOrEmpty(file));
    EXPECT_FALSE(fs::exists(file));

    // A folder in its place cannot be deleted as a file, nor emptied.
    const fs::path folder = dir_ / "slot2.json";
    fs::create_directories(folder / "x");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kx::RemoveFileOrEmpty(folder));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The message is checked in two pieces because the system's own error text stands between the
    // brackets.
    EXPECT_NE(err.find("Could not delete " + folder.string() + " ("), std::string::npos) << err;
    EXPECT_NE(err.find("); emptying it instead"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(folder / "x"));
}
