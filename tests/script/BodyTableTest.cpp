// The scripts' `body` table and net.morphs: the creator's sliders, a body's weights (the player's
// meaning its worn body, shared with the game and the network), resets, what a body offers, and
// the values that name no body.
#include <gtest/gtest.h>

#include "ScriptTestHost.h"
#include "gameplay/BodyShape.h"
#include "net/Network.h"
#include "scene/components/Render.h"

namespace {

using scripttest::Host;

struct BodyHost : Host {
    kx::Network network;
    entt::entity player = scene.CreateEntity("Player");
    entt::entity body = scene.CreateEntity("PlayerAvatar");
    entt::entity crate = scene.CreateEntity("Crate");

    BodyHost() {
        scene.registry.emplace<kx::Parent>(body, kx::Parent{player});
        context.player_entity = player;
        context.player_body = [this] { return body; };
        context.network = &network;
        Start();
        SetEntity("player", player);
        SetEntity("crate", crate);
    }
    const kx::BodyMorph* Morph(entt::entity e) const { return scene.registry.try_get<kx::BodyMorph>(e); }
};

TEST(BodyTable, TheSlidersInTheirOrder) {
    BodyHost h;
    EXPECT_EQ(h.Eval("#body.morphs()"), "11");
    EXPECT_EQ(h.Eval("body.morphs()[1].name"), "height");
    EXPECT_EQ(h.Eval("body.morphs()[7].label"), "Jaw width");
    EXPECT_EQ(h.Run("for i, s in ipairs(body.morphs()) do assert(s.shape == (i >= 7), i) end"), "");
}

TEST(BodyTable, ThePlayersWeightsGoToItsBodyAndAreSharedEvenUnchanged) {
    BodyHost h;
    EXPECT_EQ(h.Run("local w = body.morph(player, 'Nose', 2); assert(w.nose == 1 and next(w, 'nose') == nil)"), "");
    ASSERT_NE(h.Morph(h.body), nullptr);
    EXPECT_EQ(h.Morph(h.player), nullptr);
    EXPECT_FLOAT_EQ(h.Morph(h.body)->values.at("nose"), 1.0f);
    EXPECT_EQ(h.context.player_morphs, (std::map<std::string, float>{{"nose", 1.0f}}));
    EXPECT_EQ(h.network.LocalMorphs(), h.context.player_morphs);

    // Merged with what was there; a tiny weight is kept but not answered.
    EXPECT_EQ(h.Run("local w = body.morph(player, {height = 0.5, weight = 0.0000005, [3] = 1, bad = 'x'})\n"
                    "assert(w.height == 0.5 and w.nose == 1 and w.weight == nil)"),
              "");
    EXPECT_EQ(h.Morph(h.body)->values.size(), 3u);
    // No new pair: the player's weights are sent again as they are.
    h.network.SetMorphs({});
    EXPECT_EQ(h.Eval("body.morph(player).height"), "0.5");
    EXPECT_EQ(h.network.LocalMorphs().size(), 3u);

    // A reset keeps every name at 0 and empties the shared weights.
    EXPECT_EQ(h.Run("body.reset(player)"), "");
    EXPECT_EQ(h.Morph(h.body)->values.size(), 3u);
    EXPECT_TRUE(h.context.player_morphs.empty());
    EXPECT_TRUE(h.network.LocalMorphs().empty());
    EXPECT_EQ(h.Eval("next(body.morph(player))"), "nil");

    // Any other entity keeps its own weights only.
    EXPECT_EQ(h.Eval("body.morph(crate, 'muscle', -0.25).muscle"), "-0.25");
    EXPECT_EQ(h.context.player_morphs.size(), 3u);   // copied from the body by the last player call
}

TEST(BodyTable, InfoGathersABodyOnceAndValuesThatNameNoBodyAnswerNothing) {
    BodyHost h;
    kx::MorphWeights weights;
    weights.target_names = {"creator_nose", "cr_brows"};
    weights.weights = {0.0f, 0.0f};
    h.scene.registry.emplace<kx::MorphWeights>(h.crate, weights);
    EXPECT_EQ(h.Run("local i = body.info(crate)\n"
                    "assert(i.skins == 0 and i.offsets == 0 and #i.shapes == 2)\n"
                    "assert(i.shapes[1] == 'nose' and i.shapes[2] == 'brows')"),
              "");
    ASSERT_NE(h.Morph(h.crate), nullptr);
    EXPECT_TRUE(h.Morph(h.crate)->bound);
    h.scene.registry.get<kx::MorphWeights>(h.crate).target_names.push_back("creator_cheeks");
    EXPECT_EQ(h.Eval("#body.info(crate).shapes"), "2");   // not gathered again

    const entt::entity gone = h.scene.CreateEntity("Gone");
    h.SetEntity("gone", gone);
    h.scene.registry.destroy(gone);
    for (const char* call : {"body.morph(5, 'nose', 1)", "body.morph(gone, 'nose', 1)", "body.info(nil)",
                             "body.info(gone)", "body.morph('crate')"})
        EXPECT_EQ(h.Eval(call), "nil") << call;
    EXPECT_EQ(h.Run("body.reset('crate'); body.reset(gone)"), "");
}

TEST(BodyTable, NetMorphsReplacesTheSharedWeightsAsGiven) {
    BodyHost h;
    EXPECT_EQ(h.Eval("next(net.morphs())"), "nil");
    // The weights travel to the other players, so they are kept as the network reads them:
    // -1..1, names of at most 32 bytes.
    EXPECT_EQ(h.Run("local w = net.morphs({Nose = 2, hips = -0.5, [1] = 3})\n"
                    "assert(w.Nose == 1 and w.hips == -0.5 and w[1] == nil)"),
              "");
    EXPECT_EQ(h.Eval("net.morphs('x').Nose"), "1.0");   // not a table: unchanged
    EXPECT_EQ(h.Eval("net.morphs({cheeks = 0.25}).hips"), "nil");
    h.context.network = nullptr;
    EXPECT_EQ(h.Eval("next(net.morphs({a = 1}))"), "nil");
}

} // namespace
