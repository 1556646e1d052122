// The converted-model cache: its private folder, the names made from path, size and time, the
// reuse rule and the conversion task's moves of the part file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "viewer/ModelCache.h"

namespace fs = std::filesystem;

namespace {

// Each test works in its own folder, with XDG_CACHE_HOME pointing into it, so the cache under test
// starts empty and the user's own is left alone.
class ModelCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time in separate folders.
        root = fs::temp_directory_path() / ("kx_model_cache_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "models");
        const char* old = std::getenv("XDG_CACHE_HOME");
        // The value is copied before setenv below, which may invalidate the pointer that getenv
        // returned.
        savedXdg = old ? old : "";
        // An unset variable and an empty one have to be told apart, so that TearDown can restore
        // either.
        hadXdg = old != nullptr;
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    }
    void TearDown() override {
        if (hadXdg) ::setenv("XDG_CACHE_HOME", savedXdg.c_str(), 1);
        else ::unsetenv("XDG_CACHE_HOME");
        fs::remove_all(root);
    }
    fs::path Source(const std::string& name, const std::string& bytes = "o 1\n") {
        const fs::path p = root / "models" / name;
        // The temporary stream closes at the end of this statement, so size and time are settled
        // before a name is made from them.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // A converter that writes `bytes` and counts its runs.
    kx::ModelConvertFn Writing(int& runs, const std::string& bytes = "glTF") {
        // runs is captured by reference and must outlive the converter; bytes is copied, because
        // the parameter is gone once this function returns.
        return [&runs, bytes](const fs::path&, const fs::path& output, std::string&) {
            ++runs;
            std::ofstream(output, std::ios::binary) << bytes;
            return true;
        };
    }
    // The viewer's open step: the cached file when it is usable, else a conversion.
    std::string Open(const fs::path& source, const kx::ModelConvertFn& convert) {
        const fs::path cache = kx::CachedModelPath(source);
        if (kx::CachedModelUsable(cache)) return "";
        // An empty string means success, the same as for a usable cache file; anything else is the
        // message for the user.
        return kx::ConvertToCache(convert, source, cache);
    }
    fs::path root;
    std::string savedXdg;
    bool hadXdg = false;
};

TEST_F(ModelCacheTest, TheFolderIsPrivateUnderTheUsersCacheFolder) {
    const fs::path folder = kx::ModelCacheFolder();
    EXPECT_EQ(folder, root / "cache" / "Quillmoor Model Viewer");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the owner may read, write or enter the folder. The mask removes the file type bits that
    // st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::unsetenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // Without HOME there is no fallback path to compare with, so this part is left out.
    if (home) {
        EXPECT_EQ(kx::ModelCacheFolder(), fs::path(home) / ".cache" / "Quillmoor Model Viewer");
    }
}

TEST_F(ModelCacheTest, TheNameIsTheFnv1aOfPathSizeAndTime) {
    EXPECT_EQ(kx::Fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(kx::Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    const fs::path source = Source("crate.obj", "12345");
    // The time has a fraction of a second, so a key that rounded to whole seconds would fail.
    const auto tp = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                                                      std::chrono::microseconds(123456));
    fs::last_write_time(source, tp);
    // The folder x really exists, so the path through x/.. leads to the same file, and both
    // spellings must give one key.
    fs::create_directories(root / "models" / "x");
    const std::string key = kx::ModelCacheKey(root / "models" / "x" / ".." / "crate.obj");
    // The time counts 100 ns ticks: a second is 10000000 of them and 123456 microseconds are
    // 1234560, added to a fixed shift of the starting point. The 5 is the size of "12345".
    EXPECT_EQ(key, source.generic_string() + "|5|" + std::to_string(1700000000LL * 10000000LL + 1234560 + 116444736000000000LL));
    char name[32];
    // The hash is padded to 16 hex digits, so all names have the same length.
    std::snprintf(name, sizeof name, "%016llx.glb", static_cast<unsigned long long>(kx::Fnv1a64(kx::ModelCacheKey(source))));
    EXPECT_EQ(kx::CachedModelPath(source).filename().string(), name);
}

TEST_F(ModelCacheTest, ASourceThatCantBeReadStillGetsAName) {
    const fs::path missing = root / "models" / "gone.fbx";
    // The failed size shows as the largest unsigned 64-bit number and the failed time as the
    // smallest signed one, so the key is still well defined.
    EXPECT_EQ(kx::ModelCacheKey(missing), missing.generic_string() + "|18446744073709551615|-9223372036854775808");
    EXPECT_EQ(kx::CachedModelPath(missing).extension(), ".glb");
}

TEST_F(ModelCacheTest, AnUnchangedFileConvertsOnceAndANewTimeConvertsAgain) {
    const fs::path source = Source("crate.obj");
    int runs = 0;
    EXPECT_EQ(Open(source, Writing(runs)), "");
    EXPECT_EQ(Open(source, Writing(runs)), "");
    EXPECT_EQ(runs, 1);
    const fs::path first = kx::CachedModelPath(source);
    EXPECT_TRUE(fs::is_regular_file(first));
    // replace_extension changes the path it is called on, so it works on a copy; first is needed
    // again below.
    fs::path part = first;
    EXPECT_FALSE(fs::exists(part.replace_extension(".part.glb")));
    // Bytes and size stay the same; the newer time alone must lead to a new name and a second run.
    fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
    EXPECT_NE(kx::CachedModelPath(source), first);
    EXPECT_EQ(Open(source, Writing(runs)), "");
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(fs::exists(first));  // old versions stay
}

TEST_F(ModelCacheTest, AZeroByteCacheFileIsConvertedAgainAndReplaced) {
    const fs::path source = Source("crate.obj");
    const fs::path cache = kx::CachedModelPath(source);
    std::ofstream(cache, std::ios::binary).flush();
    EXPECT_FALSE(kx::CachedModelUsable(cache));
    int runs = 0;
    EXPECT_EQ(Open(source, Writing(runs, "converted")), "");
    EXPECT_EQ(runs, 1);
    // "converted" has 9 bytes, so the new file has taken the place of the empty one.
    EXPECT_EQ(fs::file_size(cache), 9u);
    EXPECT_FALSE(kx::CachedModelUsable(root / "models"));  // a folder is never a cache file
}

TEST_F(ModelCacheTest, NamesDifferingOnlyInCaseAreTwoFiles) {
    const fs::path lower = Source("a.obj"), upper = Source("A.obj");
    EXPECT_NE(kx::CachedModelPath(lower), kx::CachedModelPath(upper));
    int runs = 0;
    Open(lower, Writing(runs));
    Open(upper, Writing(runs));
    EXPECT_EQ(runs, 2);
}

TEST_F(ModelCacheTest, TheConvertersFailuresReachTheUser) {
    const fs::path source = Source("crate.obj");
    const fs::path cache = kx::CachedModelPath(source);
    fs::path part = cache;
    part.replace_extension(".part.glb");
    std::ofstream(part) << "stale";
    // It starts as true, so the check below also fails if the converter was never called.
    bool sawStale = true;
    const auto quiet = [&](const fs::path&, const fs::path& output, std::string&) {
        sawStale = fs::exists(output);
        return false;
    };
    // A converter that fails without a message gets the general sentence.
    EXPECT_EQ(kx::ConvertToCache(quiet, source, cache), "Couldn't convert it.");
    EXPECT_FALSE(sawStale);  // the old part file went first
    const auto says = [](const fs::path&, const fs::path&, std::string& error) {
        error = "Blender couldn't convert it (exit code 1).";
        return false;
    };
    // The converter's own message is passed on as it is, with nothing put in front.
    EXPECT_EQ(kx::ConvertToCache(says, source, cache), "Blender couldn't convert it (exit code 1).");
    const auto throws = [](const fs::path&, const fs::path&, std::string&) -> bool { throw std::runtime_error("bad file"); };
    // An exception has to end as a message, too, and must not leave ConvertToCache.
    EXPECT_EQ(kx::ConvertToCache(throws, source, cache), "Couldn't convert it: bad file");
    // This one reports success but writes no file, so the failure only shows when the part file is
    // moved into place, and the system's reason is added.
    const auto writesNothing = [](const fs::path&, const fs::path&, std::string&) { return true; };
    EXPECT_EQ(kx::ConvertToCache(writesNothing, source, cache),
              "Couldn't keep the converted file: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
    // No failed run may leave a file under the final name, or the next open could take it for a
    // finished conversion.
    EXPECT_FALSE(fs::exists(cache));
}

} // namespace
