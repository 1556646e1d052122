// The player's lasting network identity, kept in player_id.txt in the user folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/NetworkRole.h"

namespace fs = std::filesystem;

namespace {

// A file that can't be opened gives nullopt, so a missing file stays distinct from an empty one.
// Binary mode keeps line ends as they are, which makes the comparisons below byte for byte.
std::optional<std::string> ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lower case only. An empty text passes too, so the length needs its own check.
bool IsHex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

class PlayerId : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs going on at the same time out of each other's folder.
        folder_ = fs::temp_directory_path() / ("kx_player_id_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path File() const { return folder_ / "player_id.txt"; }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // PlayerIdIn reads it.
    void Keep(const std::string& text) { std::ofstream(File(), std::ios::binary) << text; }
    fs::path folder_;
};

} // namespace

TEST_F(PlayerId, AnIdOfEightOrMoreIsKeptAShorterOneOrNoneIsReplaced) {
    const struct {
        std::optional<std::string> file;
        bool kept;
    } cases[] = {{"abcdefgh", true}, {"abcdefgh  next words\n", true}, {"abc", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        // Without this the nullopt case would find the id written for "abc" and keep it.
        fs::remove(File());
        if (c.file) Keep(*c.file);
        const std::string id = kx::PlayerIdIn(folder_, false);
        if (c.kept) {
            EXPECT_EQ(id, "abcdefgh");
            // The id is only the first word, but the file must keep its whole text, the words
            // after it included.
            EXPECT_EQ(ReadAll(File()), c.file);
            continue;
        }
        EXPECT_EQ(id.size(), 24u) << id;
        EXPECT_TRUE(IsHex(id)) << id;
        EXPECT_EQ(ReadAll(File()), id);   // written with no line end
        EXPECT_EQ(kx::PlayerIdIn(folder_, false), id);
    }
}

TEST_F(PlayerId, ABotGetsAFreshIdEachRunAndWritesNothing) {
    const std::string first = kx::PlayerIdIn(folder_, true);
    const std::string second = kx::PlayerIdIn(folder_, true);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(first.rfind("bot-", 0), 0u);
    EXPECT_EQ(first.size(), 4u + 24u);
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(File()));
}
