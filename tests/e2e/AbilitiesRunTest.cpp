// A dedicated server's script uses the built-in abilities on the player: attributes, an instant
// and a lasting effect, a dash with its cost and cooldown, hierarchical tags and a cue.
// (Two engines, the host deciding and the player predicting: MultiplayerRunTest.cpp.)
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

// Prints each result as a line that the test then looks up in the engine's error output. The
// top-level statements run in order, so each reading shows the effects applied before it;
// on_update then lets more than 1 s pass, outlasting the 0.5 s boost, before it prints the last
// line and quits.
const char* const kTestScript = R"lua(
abilities.system(player)
print('health', player:attr('health'))
abilities.effect('hit', {modifiers = {{'health', 'add', -30}}})
player:apply_effect('hit')
print('after the hit', player:attr('health'))
abilities.effect('boost', {duration = 0.5, modifiers = {{'health', 'add', 10}}})
player:apply_effect('boost')
print('boosted', player:attr('health'))
abilities.define('dash', {cost = {stamina = 20}, cooldown = 2})
player:give_ability('dash')
print('dash', player:activate('dash'), player:attr('stamina'))
print('again', player:can_activate('dash'))
print('matches', tags.matches('state.stunned', 'state'))
abilities.on_cue('cue.test', function(target, event) print('cue', event, target == player) end)
abilities.cue('cue.test', player)
local waited = 0
function on_update(dt)
    waited = waited + dt
    if waited > 1 then
        print('expired', player:attr('health'), player:has_effect('boost'))
        quit()
    end
end
)lua";

class AbilitiesRun : public e2e::ScratchTest {
protected:
    AbilitiesRun() : ScratchTest("kx_abilities_") {}
};

TEST_F(AbilitiesRun, AServersScriptUsesThePlayersAttributesEffectsAbilitiesTagsAndCues) {
    {
        // The inner block closes the stream, so the script is fully on disk before the engine
        // starts.
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {"--server", "--script", "test.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    // Health goes 100 - 30 = 70, then 70 + 10 = 80 while boosted, and back to 70 on expiry: the
    // hit stays, the boost doesn't. Each newline pins the line's end, so 70 can't match 700.
    for (const char* line : {"lua: health  100\n", "lua: after the hit  70\n", "lua: boosted  80\n",
                             "lua: dash  true  80\n", "lua: again  false  cooldown\n", "lua: matches  true\n",
                             "lua: cue  executed  true\n", "lua: expired  70  false\n"})
        EXPECT_TRUE(Has(r.err, line)) << line << r.err;
    EXPECT_FALSE(Has(r.err, "abilities.lua: ")) << r.err;
    // A run ended by --timeout can also exit with 0, so the code alone wouldn't show that the
    // script reached quit().
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}

} // namespace
