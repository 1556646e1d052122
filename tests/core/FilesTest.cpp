/*
 * Checks the helpers that read, replace and delete whole files, mostly by making the file system
 * refuse something. The fixture gives a test its own temporary folder, where files and obstacles
 * are laid out before the helper is called. Results are then judged by the return value, by what
 * is left on disk and by the warning captured from stderr. The common thread is that a failure is
 * reported without an exception and leaves the user's old data in place.
 */
#include "core/Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Log.h"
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
    // Binary mode keeps line ends and zero bytes as given. The temporary stream closes at the end
    // of the statement, so the data is on file before the test reads it.
    void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    fs::path dir_;
};

} // namespace

TEST_F(FilesTest, ReadWholeFileTakesTheBytesAsTheyAreUpToItsLimit) {
    // The explicit length is needed because a plain literal would end at the first zero byte. The
    // 20 characters written out plus the literal's own closing zero make 21, the limit used in the
    // cases below.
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
        // Both outputs start with old content, to show that a failed read clears them instead of
        // leaving stale data.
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
    // As the reported size is no help here, the limit has to be applied to the bytes actually
    // read.
    EXPECT_FALSE(kx::ReadWholeFile("/proc/self/status", status, 8));
    EXPECT_TRUE(status.empty());
}

// A missing file and text that is not strict JSON both read as an empty object. Valid JSON of
// another kind comes back as it is, such as the array and the number 42, so a caller that needs an
// object has to check the type.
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
    // The file holds exactly the dump with an indent of two, without a line end added.
    EXPECT_EQ(ReadAll(path), value.dump(2));
    EXPECT_NE(ReadAll(path).find("Åsa"), std::string::npos) << "non-ASCII text stays as it is";
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
    EXPECT_EQ(kx::ReadJsonFile(path), value);
}

// By default nlohmann::json throws when it dumps a string that is not valid UTF-8. The writer has
// to get past that, as one bad name would otherwise cost the whole save; the test asks for the
// key, not for the same bytes.
TEST_F(FilesTest, WriteFileAtomicSurvivesTextThatIsNotUtf8) {
    const fs::path path = dir_ / "save.json";
    json value = {{"name", std::string("bad \xff\xfe bytes")}};
    bool ok = false;
    EXPECT_NO_THROW(ok = kx::WriteFileAtomic(path, value));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(kx::ReadJsonFile(path).contains("name"));
}

TEST_F(FilesTest, AFailedWriteLeavesTheOldFile) {
    struct Case {
        const char* name;
        const char* warning;
        void (*prepare)(const fs::path& dir, const fs::path& target);
    };
    const Case cases[] = {
        // Every write to /dev/full fails: the device is full.
        {"device full", "Could not write ",
         [](const fs::path&, const fs::path& target) {
             // The writer puts its data in a file named after the target plus ".tmp". A link
             // placed there beforehand sends that data to the full device.
             fs::path tmp = target;
             tmp += ".tmp";
             fs::create_symlink("/dev/full", tmp);
         }},
        // The folder of the temporary cannot be written at all.
        {"no folder", "Could not write ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a prepare step the target lies in a folder that is never created, so the
        // temporary cannot even be opened.
        const fs::path target = c.prepare ? dir_ / "settings.json" : dir_ / "missing" / "settings.json";
        if (c.prepare) {
            Write(target, "{\"old\": true}");
            c.prepare(dir_, target);
        }
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(kx::WriteFileAtomic(target, json{{"new", true}}));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("[Quillmoor] warn  ") + c.warning + target.string()),
                  std::string::npos)
            << err;
        if (c.prepare) {
            // The target is touched only by the final rename, which a failed write never reaches.
            EXPECT_EQ(ReadAll(target), "{\"old\": true}");
            fs::path tmp = target;
            tmp += ".tmp";
            // symlink_status looks at the link itself; a plain exists would follow it to the
            // device.
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << "the broken temporary is removed";
        }
    }
}

TEST_F(FilesTest, AFailedRenameKeepsTheTargetAndTheTemporary) {
    // A folder where the file should be: the rename can never succeed.
    const fs::path target = dir_ / "settings.json";
    // The entry inside also keeps the folder from being replaced as an empty one.
    fs::create_directories(target / "inside");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kx::WriteFileAtomic(target, json{{"new", 1}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Quillmoor] warn  Could not replace " + target.string() + ": "),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The data was written in full before the rename failed, so the temporary is kept as the sole
    // copy of the new content. After a failed write it is removed instead.
    EXPECT_EQ(kx::ReadJsonFile(dir_ / "settings.json.tmp"), (json{{"new", 1}}));
}

TEST_F(FilesTest, RemoveFileOrEmpty) {
    // A file that was never there counts as deleted, so callers need no check beforehand.
    EXPECT_TRUE(kx::RemoveFileOrEmpty(dir_ / "never.json"));

    const fs::path file = dir_ / "slot1.json";
    Write(file, "{\"level\": 3}");
    EXPECT_TRUE(kx::RemoveFileOrEmpty(file));
    EXPECT_FALSE(fs::exists(file));

    // A folder in its place cannot be deleted as a file, nor emptied.
    const fs::path folder = dir_ / "slot2.json";
    // The entry "x" matters: std::filesystem::remove also deletes an empty folder, so without it
    // the deletion could succeed.
    fs::create_directories(folder / "x");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kx::RemoveFileOrEmpty(folder));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The message is checked in two parts because the system's reason, whose wording varies,
    // stands between the brackets.
    EXPECT_NE(err.find("Could not delete " + folder.string() + " ("), std::string::npos) << err;
    EXPECT_NE(err.find("); emptying it instead"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(folder / "x"));
}
