// The update's download: the archive checked by its digest, unpacked with its modes into the
// staging folder, its staged root and new executable found, with progress and cancelling.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LoopbackHttp.h"
#include "StoredZip.h"
#include "UpdateSigner.h"
#include "dist/Update.h"

namespace fs = std::filesystem;
using namespace kx::update;

namespace {

// Each test gets a game folder with an old executable. Run starts a server for one answer and lets
// Download fetch from it into update/ below that folder; requested_ and root_ keep what the last
// run asked for and found, so a test that runs several times has to mind older values.
class UpdateDownload : public testing::Test {
protected:
    void SetUp() override {
        game_ = fs::path(testing::TempDir()) / ("kx_update_download_" + std::to_string(::getpid()));
        fs::remove_all(game_);
        fs::create_directories(game_);
        exe_ = game_ / "quillmoor_player";
        // The known content lets the tests show that a download, finished or failed, doesn't touch
        // the installed executable.
        std::ofstream(exe_) << "old";
    }
    void TearDown() override {
        std::error_code ec;
        // One test takes the write permission from this folder; without giving it back, the
        // removal would fail and leave the folder behind. Errors go into ec, so the cleanup can't
        // throw.
        fs::permissions(game_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(game_, ec);
    }
    // Digest and size are those of the given bytes, so a test that wants a bad offer changes one
    // field afterwards. The url is relative and is joined to the server's /games.
    static Info OfferFor(const std::string& archive) {
        Info offer;
        offer.version = "1.1";
        offer.url = "bargame-1.1.zip";
        offer.sha512 = updatetest::Sha512Text(archive);
        offer.size = static_cast<int64_t>(archive.size());
        return offer;
    }
    // Downloads from a server that answers every request with `answer`.
    bool Run(const loopback::Answer& answer, const Info& offer, std::string* error,
             std::vector<float>* seen = nullptr, std::atomic<bool>* cancel = nullptr) {
        // The server lives as long as this call, which covers the whole download, so taking answer
        // by reference is enough.
        loopback::Server server([&](const loopback::Request& r) {
            requested_ = r.target;
            return answer;
        });
        std::atomic<bool> never{false};
        auto progress = [&](float p) {
            if (seen) seen->push_back(p);
            // Sets the flag from inside the transfer, at a point that depends on progress and not
            // on time.
            if (cancel && p > 0.3f) cancel->store(true);
        };
        // Both sides of the choice are the same type of lvalue, so Download gets a reference to
        // the caller's flag and not a copy, which an atomic wouldn't allow.
        return Download(server.Url("/games"), offer, game_, exe_, &root_, progress, cancel ? *cancel : never, error);
    }
    // Gives the permission bits alone, without the file type. 0 means that stat failed.
    static uint32_t Mode(const fs::path& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }

    fs::path game_, exe_, root_;
    std::string requested_;
};

} // namespace

TEST_F(UpdateDownload, TheStagedRootIsTheOneTopFolderOrElseStaged) {
    struct Case {
        const char* name;
        std::vector<storedzip::Entry> entries;
        // Empty when the staged folder itself is the root. Failing rows never reach the
        // comparison, so their value isn't used.
        std::string root;  // under update/staged
        std::string error;
    };
    // A single folder with nothing beside it becomes the root; in the other rows the staged folder
    // does. The row whose executable is a folder has the file y beside it for this reason: without
    // y, that folder would itself be the root.
    const std::vector<Case> cases = {
        {"one top folder", {{"bargame/", ""}, {"bargame/quillmoor_player", "new", 0600}, {"bargame/data/a.txt", "a", 0640}},
         "bargame", ""},
        {"files at the top", {{"quillmoor_player", "new", 0644}, {"data/a.txt", "a", 0640}}, "", ""},
        {"a link entry", {{"quillmoor_player", "new"}, {"data/a.txt", "a", 0640}, {"data/link", "/etc/passwd", 0777, 0120000}},
         "", ""},
        {"two folders", {{"a/quillmoor_player", "x"}, {"b/c", "y"}}, "", "the update has no quillmoor_player"},
        {"a folder and a file", {{"a/x", "x"}, {"quillmoor_player", "new"}}, "", ""},
        {"no executable", {{"bargame/readme.txt", "hi"}}, "bargame", "the update has no quillmoor_player"},
        {"the executable is a folder", {{"quillmoor_player/x", "x"}, {"y", "y"}}, "",
         "the update has no quillmoor_player"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = storedzip::Make(c.entries);
        std::string error;
        // Download sets this; cleared so that a root left by the row before can't pass for this
        // one's.
        root_.clear();
        std::vector<float> seen;
        // An empty error text in the row means that success is expected.
        EXPECT_EQ(Run(loopback::Reply(200, archive), OfferFor(archive), &error, &seen), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(requested_, "/games/bargame-1.1.zip");
        // Holds for both outcomes: once unpacked, the archive is no longer kept, even if the
        // executable turns out to be missing.
        EXPECT_FALSE(fs::exists(game_ / "update" / "update.zip"));
        if (!c.error.empty()) continue;
        EXPECT_EQ(root_, c.root.empty() ? game_ / "update" / "staged" : game_ / "update" / "staged" / c.root);
        std::ifstream in(root_ / "quillmoor_player");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
        // The archives give the executable 0600, 0644 or the default, and it must end up runnable
        // in each case, while other files keep the mode they came with.
        EXPECT_EQ(Mode(root_ / "quillmoor_player"), 0755u);
        if (fs::exists(root_ / "data" / "a.txt")) {
            EXPECT_EQ(Mode(root_ / "data" / "a.txt"), 0640u);
        }
        // symlink_status looks at the entry itself. Plain exists would follow a link and answer
        // for its target.
        if (fs::exists(fs::symlink_status(root_ / "data" / "link"))) {  // a plain file of the link's text
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "data" / "link")));
            // The entry said 0777, and that isn't carried over to the file.
            EXPECT_EQ(Mode(root_ / "data" / "link"), 0644u);
            // The temporary stream lasts until the end of the full expression, so its buffer is
            // still there while the iterators read.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(root_ / "data" / "link").rdbuf()), {}),
                      "/etc/passwd");
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_FLOAT_EQ(seen.back(), 1.0f);
        // The last two reports are fixed steps after the transfer: 0.95 and then 1.
        EXPECT_FLOAT_EQ(seen[seen.size() - 2], 0.95f);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(exe_).rdbuf()), {}), "old");
    }
}

TEST_F(UpdateDownload, ProgressComesFromContentLengthElseTheOffersSize) {
    const std::string archive = storedzip::Make({{"quillmoor_player", std::string(300000, 'p')}});
    struct Case {
        const char* name;
        bool length;
        bool size;
        // The transfer can be reported only when its full length is known from one of the two
        // sources.
        bool download_progress;  // whether anything below 0.95 is reported
    };
    const Case cases[] = {{"Content-Length", true, false, true},
                          {"only the offer's size", false, true, true},
                          {"neither", false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Info offer = OfferFor(archive);
        // A size of 0 counts as no size given: the download still succeeds and merely loses its
        // measure.
        if (!c.size) offer.size = 0;
        std::vector<float> seen;
        std::string error;
        ASSERT_TRUE(Run(loopback::Reply(200, archive, c.length), offer, &error, &seen)) << error;
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0] < 0.95f, c.download_progress);
        if (c.download_progress) {
            // The end of the transfer is 0.9, followed by 0.95 and 1, so it stands third from the
            // end.
            EXPECT_FLOAT_EQ(seen[seen.size() - 3], 0.9f);
            // Looks at the reports up to 0.9. Writing i + 2 < size instead of i < size - 2 keeps
            // the unsigned size from wrapping round when there are few reports.
            for (size_t i = 1; i + 2 < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
        } else {
            EXPECT_EQ(seen, (std::vector<float>{0.95f, 1.0f}));
        }
    }
}

TEST_F(UpdateDownload, FailuresLeaveTheGameAloneWithTheirText) {
    const std::string archive = storedzip::Make({{"quillmoor_player", "new"}});
    Info damaged = OfferFor(archive);
    // The size still fits, so the digest is what refuses this archive.
    damaged.sha512 = updatetest::Sha512Text("something else");
    std::string error;
    EXPECT_FALSE(Run(loopback::Reply(200, archive), damaged, &error));
    EXPECT_EQ(error, "the download is damaged (its checksum doesn't match)");
    EXPECT_FALSE(Run(loopback::Reply(404, "gone"), OfferFor(archive), &error));
    EXPECT_NE(error.find("the server answered 404"), std::string::npos) << error;
    // The offer is made for these very bytes, so size and digest pass and the failure comes from
    // unpacking.
    EXPECT_FALSE(Run(loopback::Reply(200, "not a zip"), OfferFor("not a zip"), &error));
    EXPECT_EQ(error, "couldn't unpack the update");
    // The entry's name climbs one level out of staged, so if it were followed the file would land
    // in update/, where the check below looks.
    const std::string outside = storedzip::Make({{"../quillmoor_player", "evil"}});
    EXPECT_FALSE(Run(loopback::Reply(200, outside), OfferFor(outside), &error));
    EXPECT_EQ(error, "couldn't unpack the update");
    EXPECT_FALSE(fs::exists(game_ / "update" / "quillmoor_player"));
    // Last among the runs, since a download needs to write here; TearDown gives the permission
    // back.
    fs::permissions(game_, fs::perms(0555), fs::perm_options::replace);
    // Permission bits don't hold root back, so as root the attempt would not fail for this reason.
    if (::geteuid() != 0) {
        EXPECT_FALSE(Run(loopback::Reply(200, archive), OfferFor(archive), &error));
        // A search from the end that may match only at position 0 is a test for the beginning; the
        // rest of the text depends on the system.
        EXPECT_EQ(error.rfind("can't write to the game's folder (", 0), 0u) << error;
    }
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(exe_).rdbuf()), {}), "old");
}

// A mirror may send anything for a signed offer: no more than the signed size reaches the disk,
// the transfer stops at once, and the refused file doesn't stay.
TEST_F(UpdateDownload, NoMoreThanTheSignedSizeIsTakenAndARefusedArchiveIsDeleted) {
    // Stored without compression, the archive is the 200 bytes plus 130 of headers and name: 330
    // in all, tiny beside what the server goes on to send.
    const std::string archive = storedzip::Make({{"quillmoor_player", std::string(200, 'p')}});
    ASSERT_LT(archive.size(), 1000u);
    constexpr uint64_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        std::string head;
        uint64_t filler;
    };
    const std::string ok = "HTTP/1.1 200 X\r\nConnection: close\r\n";
    // The first row announces no length, so the excess shows up only as it arrives; the second
    // announces it in the header, ahead of the data.
    const Case cases[] = {
        {"600 MiB streamed after the archive, no length", ok + "\r\n" + archive, 600 * kMiB},
        {"a Content-Length of 300 MiB", ok + "Content-Length: " + std::to_string(300 * kMiB) + "\r\n\r\n" + archive,
         300 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Answer answer = loopback::Raw(c.head);
        answer.filler = c.filler;
        loopback::Server server([&](const loopback::Request&) { return answer; });
        const fs::path partial = game_ / "update" / "update.zip";
        uint64_t most_on_disk = 0;
        std::atomic<bool> never{false};
        // The refused file is gone by the time Download returns, so its size is sampled during the
        // transfer, whenever progress is reported.
        auto progress = [&](float) {
            std::error_code ec;
            if (fs::exists(partial, ec)) most_on_disk = std::max<uint64_t>(most_on_disk, fs::file_size(partial, ec));
        };
        std::string error;
        EXPECT_FALSE(Download(server.Url("/games"), OfferFor(archive), game_, exe_, &root_, progress, never, &error));
        EXPECT_EQ(error, "the download is damaged (it is larger than its signed size)");
        // The limit is the signed size itself, with no allowance for a last block that goes past
        // it.
        EXPECT_LE(most_on_disk, archive.size());
        EXPECT_FALSE(fs::exists(partial));
        // Far below the 300 and 600 MiB on offer, yet with room for what the server had already
        // handed to the sockets before the connection closed.
        EXPECT_LT(server.FillerSent(), 64 * kMiB) << "the transfer goes on after the refusal";
    }
    // A digest that doesn't match doesn't leave its archive either.
    Info damaged = OfferFor(archive);
    // Here the size is right, so the whole archive arrives and is refused by its digest
    // afterwards.
    damaged.sha512 = updatetest::Sha512Text("something else");
    std::string error;
    EXPECT_FALSE(Run(loopback::Reply(200, archive), damaged, &error));
    EXPECT_FALSE(fs::exists(game_ / "update" / "update.zip"));
}

TEST_F(UpdateDownload, CancellingStopsWithCancelledAndTheNextAttemptStartsClean) {
    // 2,000,130 bytes with the headers. The first 700,000 are about 35 percent, and as a full
    // transfer counts as 0.9 they bring progress to roughly 0.31, just past the 0.3 at which Run
    // sets the flag.
    const std::string archive = storedzip::Make({{"quillmoor_player", std::string(2000000, 'p')}});
    loopback::Answer slow = loopback::Reply(200, archive.substr(0, 200000));
    // The header announces the whole archive although this part holds only its beginning;
    // otherwise progress would be measured against the wrong length.
    slow.bytes = "HTTP/1.1 200 X\r\nConnection: close\r\nContent-Length: " + std::to_string(archive.size()) +
                 "\r\n\r\n" + archive.substr(0, 700000);
    slow.pieces = {archive.substr(700000, 700000), archive.substr(1400000)};
    // The pauses between the parts give the cancelling time to take effect before the archive is
    // complete.
    slow.pause_ms = 200;
    std::atomic<bool> cancel{false};
    std::string error;
    EXPECT_FALSE(Run(slow, OfferFor(archive), &error, nullptr, &cancel));
    EXPECT_EQ(error, "cancelled");
    const fs::path partial = game_ / "update" / "update.zip";
    // Unlike a refused archive, a cancelled one stays on disk, cut short.
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_LT(fs::file_size(partial), archive.size());
    std::ofstream(game_ / "update" / "staged" / "leftover") << "x";
    // The next attempt has to clear both the cut-off archive and whatever lies in staged, or old
    // files would end up mixed with the new version's.
    EXPECT_TRUE(Run(loopback::Reply(200, archive), OfferFor(archive), &error)) << error;
    EXPECT_FALSE(fs::exists(game_ / "update" / "staged" / "leftover"));
    EXPECT_FALSE(fs::exists(partial));
}

TEST(UpdateSigner, ThisPlatformsExecutablesHaveNoSignerSoNoneIsCompared) {
    // On Linux this link leads to the running test program, so there is a real executable to ask
    // about. An empty name means that it has no signer.
    EXPECT_TRUE(SignerName("/proc/self/exe").empty());
}
