/*
 * Checks how a game's name becomes the folder for its user data, and how data under a former root
 * is carried over to the new one. The fixture points XDG_DATA_HOME at a fresh temporary folder and
 * unsets KX_USER_DIR, so a test starts away from the account's own data. The tests lay out
 * folders, call kx::UserDataFolder, and then compare the returned path, the disk and the captured
 * stderr. The copy used for moving is also tested on its own, through kx::CopyFolderWhole.
 */
#include "base/UserFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Platform.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using coretest::Count;
using coretest::ReadAll;
using kx::platform::SetEnv;
using kx::platform::UnsetEnv;

namespace {

class UserFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = coretest::FreshTempFolder("kx-user-");
        // Both variables are saved before they are changed, so that TearDown can give later tests
        // in this process the old values.
        env_.Save("XDG_DATA_HOME");
        env_.Save("KX_USER_DIR");
        SetEnv("XDG_DATA_HOME", (dir_ / "data").c_str());
        UnsetEnv("KX_USER_DIR");
    }
    void TearDown() override {
        env_.Restore();
        fs::remove_all(dir_);
    }
    void MakeFormer(const std::string& game) {
        fs::create_directories(dir_ / "data" / "Kexholm" / game / "saves");
        std::ofstream(dir_ / "data" / "Kexholm" / game / "saves" / "slot1.json") << "{\"level\": 2}";
    }
    fs::path dir_;
    coretest::SavedEnv env_;
};

} // namespace

TEST(UserFolderName, UnsafeBytesBecomeUnderscores) {
    struct Case {
        const char* name;
        const char* folder;
    };
    // In the first case the apostrophe, the colon and the slash each become "_", while spaces,
    // letters and digits stay. Dots are replaced too, so ".." cannot climb to the parent folder.
    const Case cases[] = {
        {"Tom's Game: 2/3", "Tom_s Game_ 2_3"},
        {"", "Game"},
        {"Caf\xc3\xa9", "Caf__"},  // one "_" per byte of the UTF-8 form
        {"..", "__"},
        {"a-b_c 9", "a-b_c 9"},
    };
    for (const Case& c : cases) EXPECT_EQ(kx::UserFolderName(c.name), c.folder) << c.name;
}

TEST_F(UserFolderTest, FolderLivesUnderTheDataHomeAndExists) {
    const fs::path folder = kx::UserDataFolder("Tom's Game: 2/3");
    EXPECT_EQ(folder, dir_ / "data" / "Quillmoor" / "Tom_s Game_ 2_3");
    EXPECT_TRUE(fs::is_directory(folder));
}

// Without $HOME (or with one that isn't a path) the account's home comes from the password
// database; the working folder is never taken, whatever it holds.
TEST_F(UserFolderTest, WithoutHomeTheAccountsOwnHomeIsUsedNeverTheWorkingFolder) {
    passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const fs::path home = account->pw_dir;
    env_.Save("HOME");
    const fs::path working = fs::current_path();
    fs::current_path(dir_);
    // The folder is made in the account's real home, so the process id keeps the name apart from
    // existing folders and parallel runs.
    const std::string game = "kx-no-home-" + std::to_string(getpid());
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value) SetEnv("HOME", value);
        else UnsetEnv("HOME");
        // SetUp pointed this at the temporary folder, and it has to go before the lookup falls
        // back to a home folder.
        UnsetEnv("XDG_DATA_HOME");
        const fs::path folder = kx::UserDataFolder(game);
        EXPECT_EQ(folder, home / ".local" / "share" / "Quillmoor" / game);
        fs::remove_all(folder);
    }
    // Leaves the temporary folder before TearDown deletes it.
    fs::current_path(working);
    EXPECT_FALSE(fs::exists(dir_ / "Quillmoor"));
}

TEST_F(UserFolderTest, OverrideTakesTheRootAndMovesNothing) {
    MakeFormer("Game");
    SetEnv("KX_USER_DIR", (dir_ / "override").c_str());
    ::testing::internal::CaptureStderr();
    // The empty name maps to "Game", the same name as the former folder made above, so there is
    // data that could have been moved.
    const fs::path folder = kx::UserDataFolder("");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(folder, dir_ / "override" / "Game");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(dir_ / "data" / "Kexholm" / "Game" / "saves" / "slot1.json"));
    EXPECT_EQ(err.find("Moved"), std::string::npos);
}

TEST_F(UserFolderTest, FormerFolderIsMovedOnce) {
    MakeFormer("Quest");
    ::testing::internal::CaptureStderr();
    const fs::path first = kx::UserDataFolder("Quest");
    // By now the new folder exists and the former one is gone, so the second call has nothing to
    // move and the log line is counted once.
    const fs::path second = kx::UserDataFolder("Quest");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, second);
    EXPECT_EQ(ReadAll(first / "saves" / "slot1.json"), "{\"level\": 2}");
    EXPECT_FALSE(fs::exists(dir_ / "data" / "Kexholm" / "Quest"));
    EXPECT_EQ(Count(err, "[Quillmoor] info  Moved the saves from "), 1u) << err;
}

TEST_F(UserFolderTest, NothingMovesWhenBothExist) {
    MakeFormer("Quest");
    // An empty new folder is enough to stop the move; the former saves are neither merged nor
    // deleted.
    fs::create_directories(dir_ / "data" / "Quillmoor" / "Quest");
    ::testing::internal::CaptureStderr();
    kx::UserDataFolder("Quest");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(dir_ / "data" / "Kexholm" / "Quest" / "saves" / "slot1.json"));
    EXPECT_FALSE(fs::exists(dir_ / "data" / "Quillmoor" / "Quest" / "saves"));
    EXPECT_EQ(err.find("Moved"), std::string::npos);
}

TEST_F(UserFolderTest, AMoveThatFailsLosesNothing) {
    MakeFormer("Quest");
    // A file where the new root should be: neither the rename nor the copy can work.
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "Quillmoor") << "in the way";
    ::testing::internal::CaptureStderr();
    kx::UserDataFolder("Quest");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Quillmoor] warn  Could not move " +
                       (dir_ / "data" / "Kexholm" / "Quest").string() + " to "),
              std::string::npos)
        << err;
    EXPECT_EQ(ReadAll(dir_ / "data" / "Kexholm" / "Quest" / "saves" / "slot1.json"),
              "{\"level\": 2}");
}

TEST_F(UserFolderTest, ACopyThatFailsHalfWayLeavesNoPartialFolder) {
    // A named pipe cannot be copied: the copy stops part of the way through.
    const fs::path from = dir_ / "from";
    fs::create_directories(from / "saves");
    std::ofstream(from / "saves" / "slot1.json") << "{}";
    ASSERT_EQ(::mkfifo((from / "pipe").c_str(), 0600), 0);
    const fs::path to = dir_ / "to";
    std::error_code ec;
    EXPECT_FALSE(kx::CopyFolderWhole(from, to, ec));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(fs::exists(to)) << "a later start must try the move again";
    EXPECT_FALSE(fs::exists(dir_ / "to.moving"));
    EXPECT_TRUE(fs::exists(from / "saves" / "slot1.json"));

    // With the pipe gone the same call succeeds, so the failed attempt left nothing behind that
    // blocks a retry.
    fs::remove(from / "pipe");
    EXPECT_TRUE(kx::CopyFolderWhole(from, to, ec)) << ec.message();
    EXPECT_EQ(ReadAll(to / "saves" / "slot1.json"), "{}");
    EXPECT_TRUE(fs::exists(from / "saves" / "slot1.json")) << "a copy leaves the former folder";
}
