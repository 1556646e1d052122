// An official pack's scripts run as the game's own; nothing a mod puts in their place, and no mod
// that takes the pack's id, runs with that trust.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "dist/Mods.h"
#include "dist/Signatures.h"
#include "ScriptTestHost.h"

namespace {

namespace fs = std::filesystem;

// A freshly signed pack is resolved together with the mods of each case, and the same probe is
// then started under a different script path to see which Lua libraries it gets. The probe reports
// the type of os and of os.execute, so "table function" means full access and "table nil" means an
// os table without execute. Its "os and" guard keeps it from raising an error if os itself is nil.
const char kProbe[] = "function on_start() result = type(os) .. ' ' .. type(os and os.execute) end";

// game/packs/dlc1, signed with a fresh key, plus the mods the case adds to game/mods.
kx::ModsOptions SignedPackGame(const fs::path& root) {
    // sodium_init returns 1 when the library is already initialised, which happens from the second
    // case on, so only a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES], secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    const fs::path pack = root / "game" / "packs" / "dlc1";
    scripttest::WriteFile(pack / "mod.json", R"({"id": "dlc1", "version": "1.0"})");
    scripttest::WriteFile(pack / "scripts" / "main.lua", kProbe);
    kx::ModRecord record;
    record.id = "dlc1";
    record.version = "1.0";
    // The hash is taken once both pack files are written, because the signature has to cover their
    // final content. Changing either file after this would leave the signature made for other
    // content.
    record.hash = kx::HashModFolder(pack, nullptr);
    const std::string message = kx::PackSignedMessage("castle", record);
    std::vector<uint8_t> signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secretKey);
    scripttest::WriteFile(pack / "pack.sig", kx::Base64Encode(signature));

    kx::ModsOptions options;
    options.game_folder = root / "game";
    options.mod_folders = {root / "game" / "mods"};
    options.packs_folder = root / "game" / "packs";
    options.cache_folder = root / "cache";
    // The game id has to equal the one passed to PackSignedMessage, since it is part of what was
    // signed.
    options.game_id = "castle";
    options.pack_key = kx::Base64Encode(std::vector<uint8_t>(publicKey, publicKey + sizeof publicKey));
    options.packs = nlohmann::json::parse(R"([{"id": "dlc1"}])");
    return options;
}

} // namespace

TEST(PackTrust, OnlyThePacksOwnScriptRunsOutsideTheSandbox) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // below game/mods
        std::string script;                                     // the game path started, below game/
        std::string result;
    };
    const std::vector<Case> cases = {
        {"the pack's own script", {}, "packs/dlc1/scripts/main.lua", "table function"},
        {"a mod overriding the pack's script",
         {{"m1/mod.json", R"({"id": "m1"})"}, {"m1/packs/dlc1/scripts/main.lua", kProbe}},
         "packs/dlc1/scripts/main.lua", "table nil"},
        {"a mod that takes the pack's id",
         {{"dlc1/mod.json", R"({"id": "dlc1"})"}, {"dlc1/x.lua", kProbe}}, "mods/dlc1/x.lua", "table nil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = scripttest::FreshFolder();
        const kx::ModsOptions options = SignedPackGame(root);
        // The mod files go below game/mods after signing, so the pack's own folder stays as it was
        // signed.
        for (const auto& [name, text] : c.files) scripttest::WriteFile(root / "game" / "mods" / name, text);
        kx::Mods mods;
        mods.Resolve(options);
        // This points into mods.records, so it is valid only while that container is left
        // unchanged.
        const kx::ModRecord* pack = nullptr;
        for (const kx::ModRecord& r : mods.records)
            if (r.pack) pack = &r;
        ASSERT_NE(pack, nullptr);
        EXPECT_TRUE(pack->official);
        kx::SetActiveMods(&mods);
        {
            // The inner scope destroys the host while the mods are still active and the folder
            // still exists.
            scripttest::Host host;
            host.Start();
            const fs::path file = root / "game" / c.script;
            // The source text is kProbe in every case, so a different result can come only from
            // the path and the active mods.
            ASSERT_TRUE(host.impl().StartInstance(entt::null, "probe", kProbe, file.string(), "?"));
            // The probe sets its result inside on_start, so the global is read only after this
            // call.
            host.impl().CallOnStart(host.impl().instances.back());
            EXPECT_EQ(host.InstanceGlobal("probe", "result"), c.result);
        }
        kx::SetActiveMods(nullptr);
        fs::remove_all(root);
    }
}
