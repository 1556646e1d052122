// Crash reports of earlier runs: which one is pending, its files and summary, the markers, the
// bundle with the user's names taken out, and the upload's answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dist/CrashDump.h"
#include "dist/CrashReports.h"
#include "platform/Platform.h"
#include "platform/Sockets.h"
#include "../base/TempFolder.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Each test works in a temp folder of its own that stands for the crash folder. The variables that
// hold the home and user names are saved before the test body can change them and put back
// afterwards.
class CrashReports : public testing::Test {
protected:
    void SetUp() override {
        folder_ = coretest::FreshTempFolder("kx-crashreports-");
        // setenv and unsetenv change the whole process, so a test that touches a variable outside
        // this list has to save it as well, or the change reaches the tests after it.
        for (const char* name : {"USERPROFILE", "HOME", "USERNAME", "USER"}) env_.Save(name);
    }
    void TearDown() override {
        // remove_all throws when it fails, so the environment goes back first and doesn't depend
        // on the folder being deletable.
        env_.Restore();
        fs::remove_all(folder_);
    }
    fs::path Write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the bytes are in the file when the path is returned. Binary mode keeps sizes and line
        // ends exactly as given.
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
        return folder_ / name;
    }
    fs::path folder_;
    coretest::SavedEnv env_;
};

// One HTTP answer on a loopback port: the request it got, kept for the test.
class OneShotServer {
public:
    OneShotServer(int status, std::string body) {
        // Port 0 lets the system pick a free port. LocalPort has to be asked which one it was
        // before Url() can name it.
        listener_ = platform::ListenOnLoopback(0, 1, nullptr);
        port_ = platform::LocalPort(listener_);
        // The thread holds copies of status and body because the constructor's parameters are gone
        // before it answers. It also holds this, so the server must stay where it was built until
        // the thread is joined.
        thread_ = std::thread([this, status, body] {
            // With no connection in 10 seconds the thread ends by itself, so the join in the
            // destructor can't wait forever.
            if (!platform::WaitReadable(listener_, 10000)) return;
            const platform::SocketHandle c = platform::AcceptConnection(listener_);
            platform::SetReceiveTimeout(c, 2000);
            char buffer[65536];
            // One receive may bring only part of a request, so pieces are gathered until the blank
            // line after the headers and the announced body are in. With the blank line at offset
            // 100 and a length of 50, reading stops at 100 + 4 + 50 = 154 bytes.
            for (;;) {
                const long long n = platform::ReceiveSome(c, buffer, sizeof buffer);
                // Nothing more to read ends the loop early, and the answer is sent all the same.
                if (n <= 0) break;
                request_.append(buffer, static_cast<size_t>(n));
                const size_t head = request_.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                // "Content-Length: " is 16 characters long, so at + 16 is the first digit, and
                // stoul stops at the carriage return after the number. Without the header the body
                // counts as empty.
                const size_t at = request_.find("Content-Length: ");
                const size_t length = at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
                if (request_.size() >= head + 4 + length) break;
            }
            const std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            platform::SendSome(c, answer.data(), answer.size());
            platform::ShutdownSocket(c);
            platform::CloseSocket(c);
        });
    }
    ~OneShotServer() {
        // The thread still uses listener_, so the socket may be closed only after the join.
        thread_.join();
        platform::CloseSocket(listener_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/crash"; }
    const std::string& Request() {
        // Joining waits until the answer is out, after which nothing writes to request_ any more
        // and the reference can be read without a lock.
        thread_.join();
        // Joining a thread that isn't joinable throws. An empty one takes its place for the
        // destructor's join and for a second call of Request().
        thread_ = std::thread([] {});
        return request_;
    }

private:
    platform::SocketHandle listener_;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

} // namespace

TEST_F(CrashReports, TheNewestUnmarkedRecentReportIsPending) {
    EXPECT_FALSE(FindPendingCrashReportIn(folder_));
    Write("crash-20261201-100000-7.txt", "crash: older\n");
    Write("crash-20261202-100000-7.txt", "Quillmoor crash report\ngame: Moor\ncrash: Segmentation fault\nframes:\n"
                                         "frame 0 quillmoor+0x10 kx::Frame\nframe 1 main\n");
    Write("crash-20261202-100000-7.dmp", std::string(3000, 'd'));
    Write("notes.txt", "not a report");
    std::optional<CrashReport> found = FindPendingCrashReportIn(folder_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "20261202-100000-7");
    // The summary joins the text of the crash line and the first frame line without its "frame 0
    // ". The kept text loses the title line and ends before "frames:".
    EXPECT_EQ(found->summary, "Segmentation fault, in quillmoor+0x10 kx::Frame");
    EXPECT_EQ(found->text, "game: Moor\ncrash: Segmentation fault\n");
    // The report's text comes first and the dump with the same id second. notes.txt doesn't count,
    // nor do files of the other report.
    ASSERT_EQ(found->files.size(), 2u);
    EXPECT_EQ(found->files[1].name, "crash-20261202-100000-7.dmp");
    EXPECT_EQ(found->files[1].size, 3000u);

    // A marker of any kind hides it, a folder too; the older one is offered then.
    MarkCrashReportDeclined(*found);
    // The marker is a file with the report's id and another extension, so the report's own files
    // stay where they are.
    EXPECT_TRUE(fs::exists(folder_ / "crash-20261202-100000-7.declined"));
    found = FindPendingCrashReportIn(folder_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "20261201-100000-7");
    // This report has no frames, so the summary is the crash line's text alone, without ", in".
    EXPECT_EQ(found->summary, "older");
    fs::create_directory(folder_ / "crash-20261201-100000-7.sent");
    EXPECT_FALSE(FindPendingCrashReportIn(folder_));

    // 720 hours old is still offered, 721 isn't.
    const fs::path old = Write("crash-20261101-100000-7.txt", "frames:\nframe 3 somewhere\n");
    // The extra minute makes the file 719 hours and 59 minutes old. At exactly 720 hours, the
    // moments that pass before the search could push it over the limit.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(720) + std::chrono::minutes(1));
    found = FindPendingCrashReportIn(folder_);
    ASSERT_TRUE(found);
    // With no crash line, the part before ", in" is empty. The first frame line listed counts,
    // whatever its number.
    EXPECT_EQ(found->summary, ", in somewhere");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(721));
    EXPECT_FALSE(FindPendingCrashReportIn(folder_));
}

TEST_F(CrashReports, AReportThatCantBeReadIsDeclinedAndNeverOffered) {
    Write("crash-20261201-100000-7.txt", "crash: readable\n");
    // A folder with a report's name matches the search but has no text. It must not end the
    // search, which goes on to the readable report.
    fs::create_directory(folder_ / "crash-20261203-100000-7.txt");   // damaged: no file to read
    const std::optional<CrashReport> found = FindPendingCrashReportIn(folder_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "20261201-100000-7");
    // The marker keeps later searches from trying the damaged report again.
    EXPECT_TRUE(fs::exists(folder_ / "crash-20261203-100000-7.declined"));
}

TEST_F(CrashReports, TheBundleCarriesTheTailOfTheLogWithoutTheUsersNames) {
    setenv("HOME", "/home/alice", 1);
    setenv("USER", "alice", 1);
    // These two are read as well, so values left from the run could take out more than the test
    // expects.
    unsetenv("USERPROFILE");
    unsetenv("USERNAME");
    // The home folder goes before the bare name, or the result would be "/home/<user>/game".
    // Matching is by exact case, so "Alice" stays.
    EXPECT_EQ(ScrubUserNames("/home/alice/game and alice and Alice"), "<user>/game and <user> and Alice");
    setenv("HOME", "/al", 1);   // too short to be taken out
    setenv("USER", "a", 1);
    EXPECT_EQ(ScrubUserNames("/al/a"), "/al/a");
    setenv("HOME", "/home/alice", 1);
    setenv("USER", "alice", 1);

    Write("crash-20261202-100000-7.txt", "crash: in /home/alice/x\n");
    std::string log(2 * 1024 * 1024, 'l');
    // The name sits 20 bytes before the end, inside the tail that is sent, and 15 bytes of filler
    // follow it.
    log.replace(log.size() - 20, 5, "alice");
    Write("crash-20261202-100000-7.log", log);
    const std::optional<CrashReport> found = FindPendingCrashReportIn(folder_);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->files.size(), 2u);
    // The offer states the size of the tail as read, before names are taken out. The manifest
    // below counts the bytes after that.
    EXPECT_EQ(found->files[1].size, kCrashLogTail);
    const std::string bundle = BuildCrashBundle(*found);
    ASSERT_EQ(bundle.rfind("QMCR1\n", 0), 0u);
    // "QMCR1\n" takes the first 6 bytes. The manifest is the single line after it, and the files'
    // bytes begin behind that line's newline.
    const size_t manifestEnd = bundle.find('\n', 6);
    const std::string manifest = bundle.substr(6, manifestEnd - 6);
    const std::string text = "crash: in <user>/x\n";
    // One "alice" of 5 bytes becomes "<user>" of 6, so the log in the bundle is a byte longer than
    // the tail that was read.
    const size_t logSize = kCrashLogTail - 5 + 6;
    EXPECT_EQ(manifest, "{\"files\":[{\"name\":\"crash-20261202-100000-7.txt\",\"size\":" + std::to_string(text.size()) +
                            "},{\"name\":\"crash-20261202-100000-7.log\",\"size\":" + std::to_string(logSize) +
                            "}],\"game\":\"\",\"id\":\"20261202-100000-7\",\"version\":\"\"}");
    // The files follow each other with nothing between them, so a reader can split them only by
    // the manifest's sizes, which therefore have to match the scrubbed bytes exactly.
    EXPECT_EQ(bundle.size(), manifestEnd + 1 + text.size() + logSize);
    EXPECT_EQ(bundle.substr(manifestEnd + 1, text.size()), text);
    EXPECT_EQ(bundle.substr(bundle.size() - 21, 6), "<user>");   // 15 bytes after it stay
}

TEST_F(CrashReports, OnlyRegularFilesOfTheFolderAreReadAndNoMoreThanTheOfferReads) {
    // This folder lies outside folder_, so TearDown doesn't remove it and the test does so at its
    // end.
    const fs::path outside = coretest::FreshTempFolder("kx-crashoutside-");
    std::ofstream(outside / "secret", std::ios::binary) << "crash: the secret\n";
    Write("crash-20261201-100000-7.txt", "crash: kept\n");
    // Opening a pipe for reading blocks until something opens it for writing. A search that opened
    // the file without looking at its type would hang here.
    ASSERT_EQ(::mkfifo((folder_ / "crash-20261201-100000-7.dmp").c_str(), 0600), 0);
    fs::create_symlink(outside / "secret", folder_ / "crash-20261201-100000-7.log");
    fs::create_symlink(outside / "secret", folder_ / "crash-20261202-100000-7.txt");  // newer, tried first
    ASSERT_EQ(::mkfifo((folder_ / "crash-20261203-100000-7.txt").c_str(), 0600), 0);

    // The reasons for leaving a file out are written to stderr, so the output is captured around
    // the search alone.
    testing::internal::CaptureStderr();
    const std::optional<CrashReport> found = FindPendingCrashReportIn(folder_);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->summary, "kept");
    // A bad dump or log costs the report only that file. The report itself is still offered with
    // its text.
    EXPECT_TRUE(found->dump_path.empty());
    EXPECT_TRUE(found->log_path.empty());
    EXPECT_EQ(found->files.size(), 1u);
    for (const char* line : {"Crash report: crash-20261203-100000-7.txt is not a regular file and is left out\n",
                             "Crash report: crash-20261202-100000-7.txt is a link and is left out\n",
                             "Crash report: crash-20261201-100000-7.dmp is not a regular file and is left out\n",
                             "Crash report: crash-20261201-100000-7.log is a link and is left out\n"})
        EXPECT_NE(err.find(std::string("warn  ") + line), std::string::npos) << line << err;
    // For these two the text itself can't be used, so the whole report is declined.
    EXPECT_TRUE(fs::exists(folder_ / "crash-20261202-100000-7.declined"));
    EXPECT_TRUE(fs::exists(folder_ / "crash-20261203-100000-7.declined"));

    // Named into a report after the search (or swapped in since): read as nothing, at once.
    CrashReport swapped = *found;
    // The list of files was made by the search, but these paths are set afterwards. The type has
    // to be checked again when the bundle is built, or the pipe would block and the link would
    // bring in the outside text.
    swapped.dump_path = folder_ / "crash-20261201-100000-7.dmp";
    swapped.log_path = folder_ / "crash-20261201-100000-7.log";
    const std::string bundle = BuildCrashBundle(swapped);
    EXPECT_EQ(bundle.find("secret"), std::string::npos) << bundle;
    // "crash: kept\n" is 12 bytes. Finding it at the very end shows that neither of the two added
    // files contributed a byte.
    EXPECT_EQ(bundle.substr(bundle.size() - 12), "crash: kept\n");

    // A text and a dump past 1 MiB: their first 1 MiB goes, as the offer read it.
    Write("crash-20261204-100000-7.txt", "crash: long\n" + std::string(3 << 20, 't'));
    Write("crash-20261204-100000-7.dmp", "MDMP" + std::string(3 << 20, 'd'));
    const std::optional<CrashReport> large = FindPendingCrashReportIn(folder_);
    ASSERT_TRUE(large);
    ASSERT_EQ(large->files.size(), 2u);
    const std::string sent = BuildCrashBundle(*large);
    const size_t manifestEnd = sent.find('\n', 6);
    const std::string size = std::to_string(kCrashReportTextLimit);
    EXPECT_NE(sent.find("\"size\":" + size + "},{\"name\":\"crash-20261204-100000-7.dmp\",\"size\":" + size + "}"),
              std::string::npos);
    EXPECT_EQ(sent.size(), manifestEnd + 1 + 2 * kCrashReportTextLimit);
    // The text fills exactly kCrashReportTextLimit bytes after the manifest, so the dump's first
    // bytes must stand right behind it.
    EXPECT_EQ(sent.compare(manifestEnd + 1 + kCrashReportTextLimit, 4, "MDMP"), 0);
    EXPECT_EQ(ReadFileHead(folder_ / "crash-20261201-100000-7.dmp", 0), "");
    EXPECT_EQ(ReadFileTail(folder_ / "crash-20261201-100000-7.log", 0), "");
    fs::remove_all(outside);
}

TEST_F(CrashReports, EveryPathOfTheHomeAndTheUserFolderIsTakenOut) {
    const fs::path real = folder_ / "real-home";
    fs::create_directories(real);
    fs::create_symlink(real, folder_ / "home");
    // A path may be written through the link or with its target, so both spellings have to go. The
    // text below uses one of each.
    setenv("HOME", (folder_ / "home").c_str(), 1);  // the run's HOME is a link
    setenv("USER", "alice", 1);
    unsetenv("USERPROFILE");
    unsetenv("USERNAME");
    const fs::path users = folder_ / "games-of-alice-elsewhere";
    // The folder above the crash folder is taken out as well. Its name contains "alice", so paths
    // must go before names: the other order would leave "games-of-<user>-elsewhere" and the path
    // would no longer match.
    InstallCrashReporter(users / "crashes", "Moor", "1");
    EXPECT_EQ(ScrubUserNames(real.string() + "/a " + (folder_ / "home").string() + "/b " + users.string() + "/log.txt"),
              "<user>/a <user>/b <user>/log.txt");
    // HOME and USER point elsewhere during this test, so the account's own home and name are
    // checked apart from them.
    const platform::Account account = platform::CurrentAccount();
    // Short values are left in the text on purpose, so an account whose home is "/" can't be
    // checked this way.
    if (account.home.string().size() >= 4 && account.name.size() >= 2) {
        const std::string text = ScrubUserNames(account.home.string() + "/save.json by " + account.name);
        EXPECT_EQ(text.find(account.home.string()), std::string::npos) << text;
        // The search includes " by " because the placeholder may contain the name: for an account
        // called "user", "<user>" would match the bare name.
        EXPECT_EQ(text.find(" by " + account.name), std::string::npos) << text;
    }
    // The reporter's folder outlives the test. Empty values take the place of the one set above,
    // which would otherwise still be scrubbed in later tests.
    InstallCrashReporter({}, "", "");
}

TEST_F(CrashReports, UploadsSucceedOnlyOn200) {
    Write("crash-20261202-100000-7.txt", "crash: x\n");
    const CrashReport report = *FindPendingCrashReportIn(folder_);
    std::string reply, error;
    {
        // A server answers a single connection, so each upload gets a new one.
        OneShotServer server(200, "thanks");
        EXPECT_TRUE(UploadCrashReport(report, server.Url(), &reply, &error));
        EXPECT_EQ(reply, "thanks");
        const std::string& request = server.Request();
        EXPECT_EQ(request.rfind("POST /crash ", 0), 0u);
        EXPECT_NE(request.find("Content-Type: application/octet-stream"), std::string::npos);
        // The bundle starts right after the blank line that ends the headers, with no wrapping
        // around it.
        EXPECT_NE(request.find("\r\n\r\nQMCR1\n"), std::string::npos);
    }
    // Even 201 counts as refused. The server's text follows after a colon, and an empty body
    // leaves the colon out too.
    const struct {
        int status;
        const char* body;
        const char* error;
    } refused[] = {{500, "oops", "the server said 500: oops"}, {201, "", "the server said 201"}};
    for (const auto& c : refused) {
        OneShotServer server(c.status, c.body);
        EXPECT_FALSE(UploadCrashReport(report, server.Url(), &reply, &error));
        EXPECT_EQ(error, c.error);
    }
    // An address without a scheme gets the same text as one with a scheme that isn't supported.
    for (const char* address : {"ftp://127.0.0.1/x", "127.0.0.1/x", "file:///etc/passwd"}) {
        EXPECT_FALSE(UploadCrashReport(report, address, &reply, &error));
        EXPECT_EQ(error, "the address isn't http or https");
    }
    // Nothing listens: the transport's own text.
    const platform::SocketHandle closed = platform::ListenOnLoopback(0, 1, nullptr);
    const int port = platform::LocalPort(closed);
    platform::CloseSocket(closed);
    // The loop above left a text in error. Without clearing it, the last check would pass even if
    // this upload set nothing.
    error.clear();
    EXPECT_FALSE(UploadCrashReport(report, "http://127.0.0.1:" + std::to_string(port) + "/", &reply, &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(CrashReports, UserNamesAreTakenOutInTheirOrderAndOnlyWhenLongEnough) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;  // the rest of the four are unset
        std::string text, scrubbed;
    };
    // A home written with forward slashes goes too. "/ab" and "a" are too short and stay, while
    // "bo" is just long enough and goes even inside "bobo". The placeholder contains "user", so
    // for that name the replaced text is matched once more and ends as "<<user>>".
    const std::vector<Case> cases = {
        {{{"USERPROFILE", "C:\\Users\\alice"}, {"USERNAME", "alice"}},
         "C:\\Users\\alice\\game\\log C:/Users/alice/x alice Alice",
         "<user>\\game\\log <user>/x <user> Alice"},
        {{{"USERNAME", "a"}, {"HOME", "/ab"}}, "/ab/a b", "/ab/a b"},
        {{{"USERNAME", "user"}}, "user", "<<user>>"},
        {{{"USER", "bo"}}, "bobo", "<user><user>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value set for one case must not last into the next.
        for (const char* name : {"USERPROFILE", "HOME", "USERNAME", "USER"}) unsetenv(name);
        for (const auto& [name, value] : c.env) setenv(name, value, 1);
        EXPECT_EQ(ScrubUserNames(c.text), c.scrubbed);
    }
}

TEST(CrashReportText, TheHeadIsReadUpToItsLimitAndTheFirstFrameEndsTheReading) {
    struct Case {
        const char* what;
        std::string bytes, text, summary;
    };
    std::string longHead = "Quillmoor crash report\n";
    for (int i = 0; i < 70; ++i) longHead += "line " + std::to_string(i) + "\n";
    longHead += "crash: late\nframes:\nframe 0 a b\n";
    std::string kept;
    for (int i = 0; i < 63; ++i) kept += "line " + std::to_string(i) + "\n";
    // In the second case the last crash line wins, "not a frame" is passed over, and "frame 12"
    // has nothing after its number and is therefore used whole. It also ends the reading, so
    // "frame 1 x" is ignored. Without a "frames:" line, a frame line is plain text.
    const std::vector<Case> cases = {
        {"no crash line", "id: 1\nframes:\nframe 0 quillmoor+0x10 kx::Frame\n", "id: 1\n", ", in quillmoor+0x10 kx::Frame"},
        {"carriage returns and a later crash line", "crash: a\r\ncrash: b\r\nframes:\r\nnot a frame\r\nframe 12\r\nframe 1 x\r\n",
         "crash: a\ncrash: b\n", "b, in frame 12"},
        {"a head longer than 64 lines", longHead, kept, ""},
        {"no frames line", "crash: c\nframe 0 x y\n", "crash: c\nframe 0 x y\n", "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashReport report;
        ReadCrashReportText(c.bytes, report);
        EXPECT_EQ(report.text, c.text);
        EXPECT_EQ(report.summary, c.summary);
    }
}
