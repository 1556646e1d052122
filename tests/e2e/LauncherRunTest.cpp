// The launcher of a packaged game, through the real player: the choice pressed by its test hook,
// its picture, the choice saved and then remembered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Process.h"
#include "StbImage.h"

namespace fs = std::filesystem;
using e2e::Has;

namespace {

// A level whose one script quits after 20 frames.
constexpr char kLevel[] = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
 "nodes": [{"name": "Quitter", "extras": {"kx_script":
   "local frames = 0\nfunction on_update(self, dt)\n  frames = frames + 1\n  if frames >= 20 then quit() end\nend\n"}}]})";

// Builds a small packaged game under root_ and runs its player with no arguments, so what the
// player does comes from game.json, the saved settings and the environment variables a test
// passes.
class LauncherRun : public e2e::WindowedTest {
protected:
    LauncherRun() : WindowedTest("kx_launcher_run_") {}

    // A game folder holding the player, its game.json and the level.
    fs::path MakeGame(const std::string& extra = "") {
        // The extra text goes in just before the closing brace of game.json, so it has to start
        // with a comma, as in , "update_key": "AAAA". Making the hard link throws if the name is
        // already taken, so a test calls this once.
        const fs::path game = root_ / "game";
        fs::create_directories(game);
        fs::create_hard_link(e2e::Bin("quillmoor_player"), game / "quillmoor_player");
        std::ofstream(game / "level.gltf") << kLevel;
        std::ofstream(game / "game.json") << R"({"title": "Bar Game", "id": "bargame", "version": "1.0", )"
                                          << R"("scene": "level.gltf")" << extra << "}";
        return game;
    }
    // The env text holds NAME=value pairs separated by spaces; callers pass paths through
    // e2e::Quote so that they stay one value.
    e2e::Result RunGame(const fs::path& game, const std::string& env) const {
        e2e::RunOptions o;
        o.display = true;
        o.env = env;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait();
        return RunProcess(game / "quillmoor_player", {}, o);
    }
    // The folder carries the game's title, Bar Game, not its id, bargame. A changed title in
    // MakeGame has to be changed here as well.
    fs::path Settings() const { return root_ / "home" / "user" / "Bar Game" / "settings.json"; }
};

} // namespace

TEST_F(LauncherRun, ThePressedChoiceIsPlayedSavedAndThenRemembered) {
    const fs::path game = MakeGame();
    const fs::path shot = root_ / "launcher.png";
    const e2e::Result chosen = RunGame(game, "KX_LAUNCHER_PRESS=opengl KX_LAUNCHER_SCREENSHOT=" + e2e::Quote(shot.string()));
    EXPECT_EQ(chosen.code, 0) << chosen.err;
    // The line break right after opengl matters: a remembered choice logs "opengl (remembered"
    // instead, so this shows that the choice was pressed in this run.
    EXPECT_TRUE(Has(chosen.err, "Launcher: opengl\n")) << chosen.err;
    EXPECT_TRUE(Has(chosen.err, "Loaded " + (game / "level.gltf").string())) << chosen.err;
    // One picture, of the launcher's 640-wide window: its background, a choice's blue button.
    int w = 0, h = 0, channels = 0;
    // The last argument makes stb_image deliver four channels whatever the file holds, hence the
    // step of 4 below; channels receives the file's own count and isn't used.
    unsigned char* pixels = stbi_load(shot.c_str(), &w, &h, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 500);
    // Pixel (8, 8) of a 640-wide picture starts at byte (8 * 640 + 8) * 4 = 20512.
    const unsigned char* corner = pixels + (size_t(8) * w + 8) * 4;  // inside the window's border
    EXPECT_LT(corner[0] + corner[1] + corner[2], 3 * 40) << "the top-left corner is the dark background";
    size_t blue = 0;
    // A pixel is blue when its blue is above 150 and more than 60 above its red; each one adds 1.
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
        blue += pixels[i * 4 + 2] > 150 && pixels[i * 4 + 2] > pixels[i * 4] + 60;
    // At a width of 640 this asks for more than 19200 blue pixels, as many as 30 full rows.
    EXPECT_GT(blue, size_t(w) * 30) << "the choice buttons are drawn";
    stbi_image_free(pixels);
    size_t pictures = 0;
    // Only files directly in root_ are looked at, which is where the hook was told to put its
    // picture.
    for (const auto& entry : fs::directory_iterator(root_)) pictures += entry.path().extension() == ".png";
    EXPECT_EQ(pictures, 1u);

    nlohmann::json settings = nlohmann::json::parse(e2e::Slurp(Settings()));
    // The whole launcher object is compared, so an extra key would fail too. Pressing a choice
    // alone leaves remember off.
    EXPECT_EQ(settings["launcher"], nlohmann::json::parse(R"({"mode": "opengl", "remember": false})"));

    // Only this flag is changed in the parsed settings, so everything else the first run saved
    // goes back as it was.
    settings["launcher"]["remember"] = true;
    std::ofstream(Settings()) << settings.dump();
    // No hook presses anything this time, so the level can load only through the remembered
    // choice.
    const e2e::Result remembered = RunGame(game, "");
    EXPECT_EQ(remembered.code, 0) << remembered.err;
    EXPECT_TRUE(Has(remembered.err,
                    "Launcher: opengl (remembered; hold Shift as the game starts to choose again)"))
        << remembered.err;
    EXPECT_TRUE(Has(remembered.err, "Loaded " + (game / "level.gltf").string())) << remembered.err;
    EXPECT_EQ(nlohmann::json::parse(e2e::Slurp(Settings()))["launcher"]["remember"], true);
}

// ---- Updating through the launcher

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <thread>

#include "../dist/LoopbackHttp.h"
#include "../dist/StoredZip.h"

namespace {

// Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a terminating zero,
// hence the + 1. For a 32-byte key the buffer is 45 long and the returned length, 44, cuts the
// zero off again.
std::string Base64(const unsigned char* bytes, size_t size) {
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    text.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size)));
    return text;
}

// The game maker's Ed25519 update key.
class MakerKey {
public:
    // A new key pair is made for each test's fixture, so no private key has to be kept with the
    // tests.
    MakerKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~MakerKey() { EVP_PKEY_free(key_); }
    std::string Public() const {
        unsigned char raw[32];
        // The size goes in as the room in the buffer and comes back as the bytes written; an
        // Ed25519 public key is 32 bytes.
        size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &size);
        return Base64(raw, size);
    }
    std::string Sign(const std::string& message) const {
        unsigned char signature[64];
        size_t size = sizeof signature;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // No digest is named, because Ed25519 does its own hashing. It also signs the message in
        // one call only, with no update steps before it. The signature is 64 bytes, 88 characters
        // in Base64.
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(md, signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(md);
        return Base64(signature, size);
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// Encodes the 64 raw digest bytes, not their hex text, which gives 88 characters.
std::string Sha512Base64(const std::string& bytes) {
    unsigned char digest[64];
    SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return Base64(digest, sizeof digest);
}

// Waits (boundedly) for what the detached hand-over and the restarted game do.
bool Eventually(const std::function<bool()>& condition, int seconds) {
    // Looks ten times a second, so 30 seconds means up to 300 tries. The condition is asked once
    // more for the result, even after it held, so it has to be one that can be asked repeatedly
    // and stays true.
    for (int i = 0; i < seconds * 10 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return condition();
}

// Adds a local HTTPS server that offers version 1.1. StartServer has to come before
// MakeGame(GameExtra()) and Env(), since the first needs the server's address and the second its
// certificate. The feed and the archive are made before that, and the same key_ signs the feed and
// goes into game.json.
class LauncherUpdateRun : public LauncherRun {
protected:
    // Version 1.1 in one top folder: the player, its game.json (no launcher) and a new file.
    std::string Archive() const {
        // This game.json names no feed and turns the launcher off, so the restarted 1.1 goes on to
        // its level without a choice to press.
        const std::string newJson = R"({"title": "Bar Game", "id": "bargame", "version": "1.1", "scene": "level.gltf", )"
                                    R"("launcher": false})";
        // The player carries mode 0755 so that it can be run once unpacked. The top folder's name
        // turns up again in the staged path the tests look for.
        return storedzip::Make({{"bargame-1.1/quillmoor_player", e2e::Slurp(e2e::Bin("quillmoor_player")), 0755},
                                {"bargame-1.1/game.json", newJson},
                                {"bargame-1.1/level.gltf", kLevel},
                                {"bargame-1.1/notes/new.txt", "new in 1.1"}});
    }
    // The signature covers signed_size while the feed states size. Equal values make a valid
    // offer; different ones make a feed changed after signing.
    std::string Feed(const std::string& archive, int64_t signed_size, int64_t size) const {
        const std::string sha = Sha512Base64(archive);
        // The signed text is six lines, each ended by a line break: a heading, the game's id, the
        // platform, the version, the archive's digest and its size. Any difference in a byte, even
        // a lost last line break, gives another signature.
        const std::string sig =
            key_.Sign("Quillmoor update 1\nbargame\nwindows\n1.1\n" + sha + "\n" + std::to_string(signed_size) + "\n");
        // The url is only a file name. The feed is served at /games/bargame.json and the archive
        // beside it, at /games/bargame-1.1.zip.
        return R"({"version": "1.1", "url": "bargame-1.1.zip", "sha512": ")" + sha + R"(", "size": )" +
               std::to_string(size) + R"(, "notes": "Faster bars.", "sig": ")" + sig + "\"}";
    }
    void StartServer(const std::string& feed, const std::string& archive) {
        // ASSERT macros leave a function with a plain return, so this helper has to return void.
        ASSERT_TRUE(loopback::MakeCertificate(root_, &cert_, &certKey_));
        // The feed is copied into the handler but the archive is only referred to, so the caller's
        // string has to outlive the requests for it. Tests keep it in a local variable, not a
        // temporary.
        server_ = std::make_unique<loopback::Server>(
            [feed, &archive](const loopback::Request& r) {
                if (r.target == "/games/bargame.json") return loopback::Reply(200, feed);
                if (r.target == "/games/bargame-1.1.zip") return loopback::Reply(200, archive);
                return loopback::Reply(404, "");
            },
            cert_, certKey_);
    }
    std::string GameExtra() const {
        return R"(, "update_feed": ")" + server_->Url("/games") + R"(", "update_key": ")" + key_.Public() + "\"";
    }
    // The server's certificate is made for this test, so no system store knows it; the variable
    // hands it to the player.
    std::string Env(const std::string& press) const {
        return "KX_LAUNCHER_PRESS=" + press + " KX_HTTP_CA_FILE=" + e2e::Quote(cert_.string());
    }

    MakerKey key_;
    fs::path cert_, certKey_;
    // Null until StartServer. Declared last, it is destroyed first, before the key and the
    // certificate paths above it.
    std::unique_ptr<loopback::Server> server_;
};

} // namespace

TEST_F(LauncherUpdateRun, ASignedNewerVersionIsDownloadedAndPutInPlaceByItself) {
    const std::string archive = Archive();
    // Signed and stated size are the same here, so this is the valid offer.
    StartServer(Feed(archive, static_cast<int64_t>(archive.size()), static_cast<int64_t>(archive.size())), archive);
    const fs::path game = MakeGame(GameExtra());
    const e2e::Result run = RunGame(game, Env("update"));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(Has(run.err, "Update: " + (game / "update" / "staged" / "bargame-1.1").string() +
                                 " will replace this version when it closes"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "Launcher: quitting so the update can be put in")) << run.err;
    // The hand-over and the restarted game run on after the old version has gone.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(game / "update"); }, e2e::WindowedWait()));
    EXPECT_EQ(e2e::Slurp(game / "notes" / "new.txt"), "new in 1.1");
    EXPECT_TRUE(Has(e2e::Slurp(game / "game.json"), "\"version\": \"1.1\""));
    // run.err holds what was there when RunGame returned. The restarted game writes later, so
    // err.txt is read afresh at every try.
    EXPECT_TRUE(Eventually([&] { return Has(e2e::Slurp(root_ / "err.txt"), "Loaded " + (game / "level.gltf").string()); },
                           e2e::WindowedWait()))
        << e2e::Slurp(root_ / "err.txt");
}

// A feed that is down reads otherwise than "no update" in the log.
TEST_F(LauncherRun, AnUnreachableFeedIsNamedInTheLog) {
    // Nothing listens on this port, so the connection is refused at once and the test doesn't wait
    // for a network timeout.
    const std::string feed = "http://127.0.0.1:" + std::to_string(loopback::ClosedPort()) + "/games";
    const fs::path game = MakeGame(R"(, "update_feed": ")" + feed + R"(", "update_key": "AAAA")");
    fs::create_directories(Settings().parent_path());
    // A choice remembered beforehand lets the run pass the launcher without a hook, and the
    // level's script then ends the game.
    std::ofstream(Settings()) << R"({"launcher": {"mode": "play", "remember": true}})";
    const e2e::Result run = RunGame(game, "");
    EXPECT_EQ(run.code, 0) << run.err;
    // The whole line is compared and counted, so a reworded message or a second try that logs
    // again fails here.
    EXPECT_EQ(e2e::Count(run.err, "[Quillmoor] info  Update: the feed at " + feed + "/bargame.json can't be reached (couldn't reach " +
                                      feed + "/bargame.json (error 7)); no update offered\n"),
              1u)
        << run.err;
    EXPECT_TRUE(Has(run.err, "Launcher: play (remembered; hold Shift as the game starts to choose again)")) << run.err;
}

TEST_F(LauncherUpdateRun, AnOfferWhoseSizeWasChangedIsNotOffered) {
    const std::string archive = Archive();
    const int64_t size = static_cast<int64_t>(archive.size());
    // Only the stated size is off, by one byte; digest, version and signature are as in the valid
    // offer. So the refusal can come only from the size.
    StartServer(Feed(archive, size, size + 1), archive);
    const fs::path game = MakeGame(GameExtra());
    const e2e::Result run = RunGame(game, Env("play"));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(Has(run.err, "Update 1.1 not offered: the update isn't signed by this game's maker")) << run.err;
    EXPECT_TRUE(Has(run.err, "Launcher: play\n")) << run.err;
    EXPECT_FALSE(fs::exists(game / "update"));
    // The archive wasn't even asked for. An empty list of requests would pass as well, but the
    // refusal logged above shows that the feed was fetched.
    for (const loopback::Request& r : server_->Requests()) EXPECT_NE(r.target, "/games/bargame-1.1.zip");
}

// The feed signed with the game maker's own tool offers its update, which downloads and hands over.
TEST_F(LauncherUpdateRun, AFeedSignedWithTheToolOffersItsUpdate) {
    const fs::path tool = e2e::Bin("quillmoor_sign"), secret = root_ / "maker.key";
    const e2e::Result keys = RunProcess(tool, {"keys", secret.string()});
    ASSERT_EQ(keys.code, 0) << keys.err;
    // The tool prints the public key on its first line; the secret one goes to the file named in
    // the call.
    const std::string key = keys.out.substr(0, keys.out.find('\n'));
    const std::string archive = Archive();
    std::ofstream(root_ / "bargame-1.1.zip", std::ios::binary) << archive;
    // There is no digest, size or signature in this feed. The signing tool adds what is missing to
    // this same file.
    std::ofstream(root_ / "bargame.json") << R"({"version": "1.1", "url": "bargame-1.1.zip", "notes": "Faster bars."})";
    const e2e::Result signing =
        RunProcess(tool, {"feed", secret.string(), "bargame", (root_ / "bargame.json").string(), (root_ / "bargame-1.1.zip").string()});
    ASSERT_EQ(signing.code, 0) << signing.err;
    // The feed is read back only after the signing, since the text written above carries no
    // signature.
    StartServer(e2e::Slurp(root_ / "bargame.json"), archive);
    // GameExtra() would put in the fixture's own key_, which didn't sign this feed, so the tool's
    // public key is written out here.
    const fs::path game = MakeGame(R"(, "update_feed": ")" + server_->Url("/games") + R"(", "update_key": ")" + key + "\"");
    const e2e::Result run = RunGame(game, Env("update"));
    EXPECT_EQ(run.code, 0) << run.err;
    // Looks for the wording of a refusal, so that a rejected signature shows up as such and not
    // just as a missing update line.
    EXPECT_FALSE(Has(run.err, "not offered")) << run.err;
    EXPECT_TRUE(Has(run.err, "Update: " + (game / "update" / "staged" / "bargame-1.1").string() +
                                 " will replace this version when it closes"))
        << run.err;
    // The hand-over and the restarted game run on after the old version has gone.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(game / "update"); }, e2e::WindowedWait()));
    EXPECT_TRUE(Has(e2e::Slurp(game / "game.json"), "\"version\": \"1.1\""));
    EXPECT_TRUE(Eventually([&] { return Has(e2e::Slurp(root_ / "err.txt"), "Loaded " + (game / "level.gltf").string()); },
                           e2e::WindowedWait()));
}
