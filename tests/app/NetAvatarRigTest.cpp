// The character systems' rig of the other players' bodies: a remote without a look, in a session
// without a default look, wears the built-in body, the game's default body in the assets folder;
// one with a look wears that.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/AppOptions.h"
#include "app/NetAvatarRig.h"
#include "net/NetworkImpl.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

TEST(NetAvatarRig, ARemoteWithoutALookWearsTheDefaultBody) {
    const std::string assets = AssetsFolder, body = DefaultBody;
    AssetsFolder = "/game/assets";
    for (const char* chosen : {"default_guy.glb", "default_girl.glb"}) {
        SCOPED_TRACE(chosen);
        DefaultBody = chosen;
        Network net;
        net.SetAvatarRig(MakeCharacterAvatarRig());
        Network::Impl::Remote remote;
        EXPECT_EQ(net.impl().AvatarModelPath(remote), (fs::path("/game/assets") / chosen).string());
        remote.look = "bob.glb";
        EXPECT_EQ(net.impl().AvatarModelPath(remote), "bob.glb");   // no level folder to join it to
    }
    AssetsFolder = assets;
    DefaultBody = body;
}

} // namespace
} // namespace kx
