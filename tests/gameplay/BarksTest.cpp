// Barks: each of the trigger's refusals in its order, the choice of line by weight without
// repeats, what is handed to the speech system, the redefinition of a bark and the level reset.
// The speech system is the real one, without audio: lines are timed from their text.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gameplay/Barks.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"

using namespace kx;

namespace {

// A scene, a speech system and the barks under test, joined by the listener's position. Time is
// speech.clock, which moves only when a test adds to it, so each cooldown and gap can be checked
// at a chosen second.
struct BarkStage {
    Scene scene;
    FaceSpeech speech;
    Barks barks;
    glm::vec3 camera{0.0f};

    // Stands straight ahead on -z, so with the camera left at the origin the argument is the exact
    // distance to the listener.
    entt::entity Speaker(float distance = 5.0f) {
        Transform t;
        t.position = glm::vec3(0.0f, 0.0f, -distance);
        const entt::entity e = scene.CreateEntity("Speaker", t);
        scene.UpdateWorldTransforms();
        return e;
    }
    // Returns the stored definition, not the local one, so a test can change its fields in place
    // after the call. Calling it again for the same voice and event adds the lines to the existing
    // entry.
    BarkDefinition& Define(const std::string& event, const std::vector<std::string>& texts,
                           const std::string& voice = "default") {
        BarkDefinition d;
        d.voice = voice;
        d.event = event;
        for (const std::string& t : texts) d.lines.push_back({t, {}, {}, 1.0f, 0.0f, 0});
        barks.Define(d);
        return barks.definitions.at({voice, event});
    }
    // Passes no audio and no target; a test that needs a target calls Barks::Trigger itself. An
    // empty condition means that nothing is asked.
    BarkResult Trigger(entt::entity speaker, const std::string& event, const BarkCondition& condition = {}) {
        return barks.Trigger(scene, nullptr, speech, speaker, event, condition, camera, entt::null);
    }
    // The speaker stops, so only the barks' own rules stand in the way of its next bark.
    BarkResult TriggerAfter(double seconds, entt::entity speaker, const std::string& event) {
        speech.StopSpeaking(nullptr, speaker);
        speech.clock += seconds;
        return Trigger(speaker, event);
    }
};

// The refusal still has to be counted under its event, although the entity can't be looked up any
// more.
TEST(Barks, ADestroyedSpeakerIsCountedAsInvalid) {
    BarkStage s;
    s.Define("spotted", {"There!"});
    const entt::entity e = s.Speaker();
    s.scene.registry.destroy(e);
    EXPECT_EQ(s.Trigger(e, "spotted").reason, "invalid");
    const BarkStats* stats = s.barks.StatsOf("spotted");
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->skipped, 1);
    EXPECT_EQ(stats->reasons.at("invalid"), 1);
    EXPECT_EQ(stats->said, 0);
}

// The lookup tries the speaker's own voice first and then "default". Has answers only for the
// exact pair, so it stays false even though the trigger finds a line.
TEST(Barks, AVoiceWithoutItsOwnDefinitionUsesTheDefaultOne) {
    BarkStage s;
    s.Define("spotted", {"There!"});
    const entt::entity e = s.Speaker();
    s.barks.SetVoice(e, "guard", "Guard");
    EXPECT_FALSE(s.barks.Has("guard", "spotted"));
    const BarkResult r = s.Trigger(e, "spotted");
    EXPECT_TRUE(r.said) << r.reason;
    EXPECT_EQ(r.text, "There!");
    EXPECT_EQ(s.barks.VoiceOf(e), "guard");
    // An empty voice forgets the entry, display name included, and VoiceOf falls back to
    // "default".
    s.barks.SetVoice(e, "", "");
    EXPECT_EQ(s.barks.VoiceOf(e), "default");
    EXPECT_EQ(s.barks.DisplayNameOf(e), "");
}

TEST(Barks, NoDefinitionOrOneWithoutLinesSaysNone) {
    BarkStage s;
    s.Define("empty", {});
    const entt::entity e = s.Speaker();
    EXPECT_EQ(s.Trigger(e, "empty").reason, "none");
    EXPECT_EQ(s.Trigger(e, "unknown").reason, "none");
}

// Follows each option of the definition into the SpokenLine. The text, event and display name
// become the line's text, tag and name; the id in the result is the one the speech system gave, so
// a caller can find the line again.
TEST(Barks, TheLineGoesToTheSpeechSystemWithTheDefinitionsOptions) {
    BarkStage s;
    BarkDefinition d;
    d.event = "hit";
    d.lines.push_back({"Ouch", "", "", 1.0f, 0.0f, 0});
    d.mood = "angry";
    d.priority = 2;
    d.range = 12.0f;
    s.barks.Define(d);
    const entt::entity e = s.Speaker();
    const entt::entity target = s.Speaker(8.0f);
    s.barks.SetVoice(e, "guard", "Guard");
    const BarkResult r = s.barks.Trigger(s.scene, nullptr, s.speech, e, "hit", {}, s.camera, target);
    ASSERT_TRUE(r.said) << r.reason;
    const SpokenLine& line = s.speech.lines.at(e);
    EXPECT_EQ(line.id, r.line_id);
    EXPECT_EQ(line.text, "Ouch");
    EXPECT_EQ(line.tag, "hit");
    EXPECT_EQ(line.name, "Guard");
    EXPECT_EQ(line.to, target);
    EXPECT_EQ(line.mood, "angry");
    EXPECT_EQ(line.priority, 2);
    EXPECT_FLOAT_EQ(line.range, 12.0f);
    // The definition leaves these three alone, so they are the defaults: a bubble over the head,
    // no subtitle and no cutting into another line.
    EXPECT_TRUE(line.bubble);
    EXPECT_FALSE(line.subtitle);
    EXPECT_FALSE(line.interrupt);
    EXPECT_EQ(s.barks.StatsOf("hit")->last, "Ouch");
}

// The limit is inclusive: at exactly 4 s the bark is allowed. The refusal at 3 s must not restart
// the wait, or the trigger one second later would be refused as well.
TEST(Barks, TheSpeakersCooldownHoldsForFourSeconds) {
    BarkStage s;
    s.Define("spotted", {"There!"});
    const entt::entity e = s.Speaker();
    ASSERT_TRUE(s.Trigger(e, "spotted").said);
    EXPECT_EQ(s.TriggerAfter(3.0, e, "spotted").reason, "cooldown");
    EXPECT_TRUE(s.TriggerAfter(1.0, e, "spotted").said) << "4 s after the first";
    EXPECT_EQ(s.barks.StatsOf("spotted")->reasons.at("cooldown"), 1);
}

// The second speaker has never barked, so only the wait shared by the voice can refuse it: at 5 s
// it does, at 10 s no more.
TEST(Barks, TheVoiceCooldownHoldsForEveryoneButNotForTheFirstBark) {
    BarkStage s;
    s.Define("spotted", {"There!"}).voice_cooldown = 10.0f;
    // One second is well inside the 10 s wait. If a definition that was never used counted as said
    // at time 0, the first bark would be refused here.
    s.speech.clock = 1.0;
    const entt::entity a = s.Speaker(), b = s.Speaker(6.0f);
    EXPECT_TRUE(s.Trigger(a, "spotted").said);
    EXPECT_EQ(s.TriggerAfter(5.0, b, "spotted").reason, "voice_cooldown");
    EXPECT_TRUE(s.TriggerAfter(5.0, b, "spotted").said);
}

// The nearest of the camera and the other players decides, against a default of 45 m. A speaker 50
// m off is too far for the camera, but a player at 40 m is only 10 m from it. Without a local
// listener the camera doesn't count, so even 1 m is "far" until a player 29 m away hears it.
TEST(Barks, HearingTakesTheNearestListener) {
    struct Case {
        float distance;
        bool noLocal;
        std::vector<glm::vec3> others;
        const char* reason;
    } cases[] = {
        {50.0f, false, {}, "far"},
        {50.0f, false, {glm::vec3(0.0f, 0.0f, -40.0f)}, ""},
        {1.0f, true, {}, "far"},
        {1.0f, true, {glm::vec3(0.0f, 0.0f, -30.0f)}, ""},
        {45.0f, false, {}, ""},
    };
    for (const Case& c : cases) {
        BarkStage s;
        s.Define("spotted", {"There!"});
        s.barks.no_local_listener = c.noLocal;
        s.barks.listeners = c.others;
        SCOPED_TRACE(testing::Message() << c.distance << " m, dedicated " << c.noLocal << ", " << c.others.size()
                                        << " other players");
        EXPECT_EQ(s.Trigger(s.Speaker(c.distance), "spotted").reason, c.reason);
    }
}

// A listener exactly at the hearing distance hears; one a float's step beyond it doesn't. Each
// hearing distance is walked 64 steps of the distance either side of it, along a slanted line
// from a camera off the origin, so the distances' own rounding is in play.
TEST(Barks, HearingEndsExactlyAtItsDistance) {
    const glm::vec3 camera(0.3f, 1.7f, -0.4f), other(-2.0f, 0.5f, 3.0f);
    const glm::vec3 slant = glm::normalize(glm::vec3(0.48f, 0.6f, -0.64f));
    struct Case {
        float hearing;
        bool fromOtherPlayer;   // the boundary walked from another player's head, the camera far away
    } cases[] = {{45.0f, false}, {0.15f, false}, {7.3f, false}, {1234.5f, false}, {3.0f, false},
                 {45.0f, true},  {7.3f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hearing " << c.hearing << (c.fromOtherPlayer ? " from another player" : ""));
        BarkStage s;
        s.Define("spotted", {"There!"});
        // All 129 speakers bark without the clock moving, so the crowd limit and the gap are
        // opened wide; otherwise they would refuse before the distance could be seen to matter. A
        // new speaker each step keeps the cooldown out as well.
        s.barks.settings.max_at_once = 1000;
        s.barks.settings.gap = 0.0f;
        s.barks.settings.hearing = c.hearing;
        const glm::vec3 from = c.fromOtherPlayer ? other : camera;
        // The camera and the first player are thousands of metres away, so a speaker is heard only
        // if the search goes on to the second player.
        s.camera = c.fromOtherPlayer ? glm::vec3(5000.0f) : camera;
        if (c.fromOtherPlayer) s.barks.listeners = {glm::vec3(4000.0f), other};
        int heardAtTheEdge = 0;
        for (int step = -64; step <= 64; ++step) {
            float r = c.hearing;
            // Moves to the neighbouring float once per step, downwards for negative steps and
            // upwards for positive ones, so no value near the boundary is jumped over.
            for (int i = 0; i < std::abs(step); ++i) r = std::nextafter(r, step < 0 ? 0.0f : INFINITY);
            const entt::entity e = s.Speaker(0.0f);
            s.scene.registry.get<Transform>(e).position = from + slant * r;
            // The expected answer uses the distance after rounding, not r: adding the offset to
            // the position can shift it by a few float steps.
            const float distance = glm::distance(from, from + slant * r);
            heardAtTheEdge += distance == c.hearing ? 1 : 0;
            EXPECT_EQ(s.Trigger(e, "spotted").reason, distance > c.hearing ? "far" : "")
                << "step " << step << ", " << distance << " m";
        }
        // Keeps the loop honest. If rounding had skipped the exact distance every time, the
        // expectations above would pass without ever testing equality.
        EXPECT_GT(heardAtTheEdge, 0) << "no speaker stood exactly at the hearing distance";
    }
}

// The hearing distance may change between triggers, and any float may be set.
TEST(Barks, HearingFollowsItsSettingFromTriggerToTrigger) {
    struct Step {
        float hearing;
        bool noLocal;
        float distance;
        const char* reason;
    } steps[] = {
        {45.0f, false, 30.0f, ""},
        {20.0f, false, 30.0f, "far"},
        {45.0f, false, 30.0f, ""},
        {NAN, false, 1e30f, ""},                          // no distance is beyond it
        {INFINITY, false, 1e30f, ""},
        {-1.0f, false, 0.0f, "far"},                      // every distance is
        {0.0f, false, 0.0f, ""},
        {1e9f, true, 0.0f, ""},                           // a dedicated server's camera counts as 1e9 m away
        {std::nextafter(1e9f, 0.0f), true, 0.0f, "far"},
    };
    // One set of barks serves all the steps, so any value worked out from the setting has to be
    // renewed when the setting changes: 45, 20 and 45 again must give heard, far and heard.
    BarkStage s;
    s.Define("spotted", {"There!"});
    s.barks.settings.max_at_once = 1000;
    s.barks.settings.gap = 0.0f;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "hearing " << step.hearing << ", " << step.distance << " m");
        s.barks.settings.hearing = step.hearing;
        s.barks.no_local_listener = step.noLocal;
        EXPECT_EQ(s.Trigger(s.Speaker(step.distance), "spotted").reason, step.reason);
    }
}

// The definition's number, 7, reaches the callback unchanged and is asked once. The refused
// trigger leaves no trace, since the next one goes through at the same clock time.
TEST(Barks, TheDefinitionsConditionRefuses) {
    BarkStage s;
    s.Define("spotted", {"There!"}).when = 7;
    const entt::entity e = s.Speaker();
    std::vector<std::int32_t> asked;
    const auto no = [&](std::int32_t ref, entt::entity) { asked.push_back(ref); return false; };
    EXPECT_EQ(s.Trigger(e, "spotted", no).reason, "condition");
    EXPECT_EQ(asked, std::vector<std::int32_t>{7});
    EXPECT_TRUE(s.Trigger(e, "spotted").said) << "no callback: nothing to test";
}

// Two stages: if every line is refused, the reason is "condition"; if some pass, the choice is
// made among those. B alone passes here and is said four times running, so the rules against
// repeats must give way when there is no other candidate.
TEST(Barks, LineConditionsNarrowTheChoice) {
    BarkStage s;
    BarkDefinition& d = s.Define("spotted", {"A", "B", "C"});
    d.lines[0].when = 1;
    d.lines[1].when = 2;
    d.lines[2].when = 1;
    d.cooldown = 0.0f;
    const auto onlyOthers = [](std::int32_t ref, entt::entity) { return ref != 1; };
    const auto none = [](std::int32_t, entt::entity) { return false; };
    const entt::entity e = s.Speaker();
    EXPECT_EQ(s.Trigger(e, "spotted", none).reason, "condition");
    for (int i = 0; i < 4; ++i) {
        const BarkResult r = s.Trigger(e, "spotted", onlyOthers);
        EXPECT_EQ(r.text, "B") << r.reason;
        s.speech.StopSpeaking(nullptr, e);
        s.speech.clock += 1.0;
    }
}

// With a chance of 0.25, 400 triggers give 100 on average with a deviation of about 8.7, so 70 to
// 130 leaves more than three deviations either side. The generator starts from a fixed seed, so
// the count is the same on every run. Chances of 0 and 1 must be exact.
TEST(Barks, ChanceLetsAboutItsShareThrough) {
    struct Case {
        float chance;
        int least, most;
    } cases[] = {{0.25f, 70, 130}, {0.0f, 0, 0}, {1.0f, 400, 400}};
    for (const Case& c : cases) {
        BarkStage s;
        BarkDefinition& d = s.Define("spotted", {"There!"});
        d.chance = c.chance;
        // With no cooldown and the repeat time off, chance is the only rule left that can refuse,
        // which is why the refusals must add up to exactly 400 - said.
        d.cooldown = 0.0f;
        s.barks.settings.repeat = 0.0f;
        const entt::entity e = s.Speaker();
        int said = 0;
        for (int i = 0; i < 400; ++i) said += s.TriggerAfter(1.0, e, "spotted").said;
        SCOPED_TRACE(testing::Message() << "chance " << c.chance);
        EXPECT_GE(said, c.least);
        EXPECT_LE(said, c.most);
        if (c.chance < 1.0f) {
            EXPECT_EQ(s.barks.StatsOf("spotted")->reasons.at("chance"), 400 - said);
        }
    }
}

// Two barks are running, so a third speaker is refused. Speaker a already holds one of the places,
// and its new line replaces the old one without raising the number.
TEST(Barks, TheCrowdLimitSparesASpeakerAlreadyBarking) {
    BarkStage s;
    s.Define("spotted", {"There!"});
    // Needed because a is still in the middle of its first line when it is hurt.
    s.Define("hurt", {"Argh"}).interrupt = true;
    const entt::entity a = s.Speaker(), b = s.Speaker(6.0f), c = s.Speaker(7.0f);
    ASSERT_TRUE(s.Trigger(a, "spotted").said);
    // The gap between barks is also refused as "crowd", so the clock moves a second each time to
    // leave only the limit on their number.
    s.speech.clock += 1.0;
    ASSERT_TRUE(s.Trigger(b, "spotted").said);
    s.speech.clock += 1.0;
    EXPECT_EQ(s.Trigger(c, "spotted").reason, "crowd");
    EXPECT_TRUE(s.Trigger(a, "hurt").said) << "a is barking already";
    // Once a bark ends its place is free again.
    s.speech.StopSpeaking(nullptr, b);
    s.speech.clock += 1.0;
    EXPECT_TRUE(s.Trigger(c, "spotted").said);
}

// The default gap lies above 0.2 s and not above 0.4 s. The speakers differ, so neither one's
// cooldown plays a part, and the refusal at 0.2 s must not push the gap further out.
TEST(Barks, TheGapKeepsBarksApart) {
    BarkStage s;
    s.Define("spotted", {"There!", "Over there!"});
    const entt::entity a = s.Speaker(), b = s.Speaker(6.0f);
    ASSERT_TRUE(s.Trigger(a, "spotted").said);
    s.speech.clock += 0.2;
    EXPECT_EQ(s.Trigger(b, "spotted").reason, "crowd");
    s.speech.clock += 0.2;
    EXPECT_TRUE(s.Trigger(b, "spotted").said);
}

// After A and B have been said, both are used and only "Zero" is left, so it is taken in spite of
// its weight. The 5 s steps pass the 4 s cooldown but stay within the 20 s repeat time. Many seeds
// are tried because a wrong choice could miss by luck with one.
TEST(Barks, AZeroWeightLineWaitsUntilItIsTheOnlyCandidate) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        BarkStage s;
        s.barks.random.seed(seed);
        s.Define("spotted", {"A", "B", "Zero"}).lines[2].weight = 0.0f;
        const entt::entity e = s.Speaker();
        std::set<std::string> firstTwo;
        firstTwo.insert(s.Trigger(e, "spotted").text);
        firstTwo.insert(s.TriggerAfter(5.0, e, "spotted").text);
        EXPECT_EQ(firstTwo, (std::set<std::string>{"A", "B"})) << "seed " << seed;
        EXPECT_EQ(s.TriggerAfter(5.0, e, "spotted").text, "Zero") << "seed " << seed;
    }
}

// Every 4 s is well inside the 20 s repeat time, which must not silence an event that has just one
// line. The total is the first bark and the three in the loop.
TEST(Barks, ASingleLineIsSaidWheneverTheCooldownsAllow) {
    BarkStage s;
    s.Define("reload", {"Reloading"});
    const entt::entity e = s.Speaker();
    EXPECT_EQ(s.Trigger(e, "reload").text, "Reloading");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.TriggerAfter(4.0, e, "reload").text, "Reloading");
    EXPECT_EQ(s.barks.StatsOf("reload")->said, 4);
}

TEST(Barks, LinesCycleBeforeTheyRepeatAndNeverTwiceInARow) {
    BarkStage s;
    // With the repeat time off, only the definition's record of recent lines keeps them apart.
    s.barks.settings.repeat = 0.0f;
    s.Define("spotted", {"A", "B", "C"}).cooldown = 0.0f;
    const entt::entity e = s.Speaker();
    std::vector<std::string> said{s.Trigger(e, "spotted").text};
    for (int i = 0; i < 11; ++i) said.push_back(s.TriggerAfter(1.0, e, "spotted").text);
    EXPECT_EQ(std::set<std::string>(said.begin(), said.begin() + 3).size(), 3u) << "the first cycle";
    // The point of risk is the start of a new cycle, when all lines are free again: the last line
    // of the old cycle must still be left out of that first choice.
    for (std::size_t i = 1; i < said.size(); ++i) EXPECT_NE(said[i], said[i - 1]) << "at " << i;
}

// The speech system refuses only after the barks' own rules have passed and a line has been
// chosen. Times, the active list and the used lines may therefore be written only once the line is
// accepted; otherwise an unheard bark would start cooldowns and use up its line.
TEST(Barks, ASpeakerSayingAMoreImportantLineIsBusyAndNothingIsRecorded) {
    BarkStage s;
    s.Define("spotted", {"There!"});
    const entt::entity e = s.Speaker();
    SayOptions important;
    important.text = "Listen to me";
    important.priority = 5;
    ASSERT_NE(s.speech.Say(s.scene, nullptr, e, important), 0);
    EXPECT_EQ(s.Trigger(e, "spotted").reason, "busy");
    EXPECT_TRUE(s.barks.spoken_at.empty());
    EXPECT_TRUE(s.barks.line_said_at.empty());
    EXPECT_TRUE(s.barks.active.empty());
    EXPECT_TRUE(s.barks.definitions.at({"default", "spotted"}).recent.empty());
    // The starting value lies far in the past, so the gap can't hold back the first bark. It must
    // still be there after a refusal.
    EXPECT_EQ(s.barks.last_bark, -1e9);
    EXPECT_EQ(s.barks.StatsOf("spotted")->reasons.at("busy"), 1);
}

// Lines are added behind the old ones, so the positions kept in recent still point at the same
// lines. The 9 s cooldown goes back to the new definition's default of 4, while the record of use
// survives; losing it would let a redefinition end a running wait.
TEST(Barks, ARedefinitionAppendsLinesAndKeepsWhatWasUsed) {
    BarkStage s;
    s.Define("spotted", {"A", "B"}).cooldown = 9.0f;
    const entt::entity e = s.Speaker();
    ASSERT_TRUE(s.Trigger(e, "spotted").said);
    const double said = s.barks.definitions.at({"default", "spotted"}).last_said;
    BarkDefinition& d = s.Define("spotted", {"C", "D"});
    EXPECT_EQ(d.lines.size(), 4u);
    EXPECT_EQ(d.lines[2].text, "C");
    EXPECT_FLOAT_EQ(d.cooldown, 4.0f) << "the other fields are replaced";
    EXPECT_EQ(d.recent.size(), 1u);
    EXPECT_EQ(d.last_said, said);
}

// The choice has to depend on the seed and the order of triggers alone. Ten lines are joined into
// one string, so a single different pick shows.
TEST(Barks, TheSameSeedGivesTheSameLines) {
    auto sequence = [](std::uint32_t seed) {
        BarkStage s;
        s.barks.random.seed(seed);
        s.barks.settings.repeat = 0.0f;
        s.Define("spotted", {"A", "B", "C", "D", "E"}).cooldown = 0.0f;
        const entt::entity e = s.Speaker();
        std::string out = s.Trigger(e, "spotted").text;
        for (int i = 0; i < 9; ++i) out += s.TriggerAfter(1.0, e, "spotted").text;
        return out;
    };
    EXPECT_EQ(sequence(1234), sequence(1234));
    EXPECT_EQ(sequence(1234), sequence(Barks::kSeed)) << "a new system starts from 1234";
    EXPECT_NE(sequence(1234), sequence(99));
}

// Definitions, voices, counts and times belong to the level and go; settings and listeners stay.
// The last trigger waits 10 s to be past all cooldowns, so "none" can only come from the missing
// definition.
TEST(Barks, AResetForgetsTheLevelsBarksButKeepsTheSettings) {
    BarkStage s;
    s.Define("spotted", {"There!"});
    s.barks.settings.max_at_once = 5;
    const entt::entity e = s.Speaker();
    s.barks.SetVoice(e, "guard", "Guard");
    ASSERT_TRUE(s.Trigger(e, "spotted").said);
    s.barks.listeners.push_back(glm::vec3(1.0f));
    s.barks.Reset();
    EXPECT_TRUE(s.barks.voices.empty());
    EXPECT_EQ(s.barks.StatsOf("spotted"), nullptr);
    EXPECT_EQ(s.barks.last_bark, -1e9);
    EXPECT_EQ(s.barks.settings.max_at_once, 5);
    EXPECT_EQ(s.barks.listeners.size(), 1u);
    EXPECT_EQ(s.TriggerAfter(10.0, e, "spotted").reason, "none");
}

// A trigger resolves names to slots and keeps pointers into the maps between calls; each change
// below must reach the next trigger as if nothing had been kept.
TEST(Barks, TheNextTriggerSeesEveryChangeMadeSinceTheLast) {
    struct Case {
        const char* change;
        // Runs between two triggers, after the first has had the chance to keep what it looked up.
        // Returning the entity lets one case put a new speaker in place of the old.
        std::function<entt::entity(BarkStage&, entt::entity)> apply;   // gives the speaker to trigger next
        const char* text;
        const char* reason;
    } cases[] = {
        {"the voice's own definition after the default one was used",
         [](BarkStage& s, entt::entity e) {
             s.Define("spotted", {"Halt!"}, "guard");
             return e;
         },
         "Halt!", ""},
        {"another voice for the speaker",
         [](BarkStage& s, entt::entity e) {
             s.Define("spotted", {"Ahoy!"}, "sailor");
             s.barks.SetVoice(e, "sailor", "Sailor");
             return e;
         },
         "Ahoy!", ""},
        {"the speaker's voice forgotten",
         [](BarkStage& s, entt::entity e) {
             s.barks.SetVoice(e, "", "");
             return e;
         },
         "There!", ""},
        {"lines added to the definition",
         [](BarkStage& s, entt::entity e) {
             // "There!" was the last line said, so the added line must be the one chosen. A
             // trigger still working from the old list of lines could not find it.
             s.Define("spotted", {"Again!"});
             return e;
         },
         "Again!", ""},
        {"a new speaker in the destroyed one's place",
         [](BarkStage& s, entt::entity e) {
             s.scene.registry.destroy(e);
             const entt::entity next = s.Speaker();
             // The registry reuses the slot with a new version, and to_entity compares the slot
             // alone. Without this reuse the case would not test that a record kept by slot is
             // checked against the whole entity. The new speaker has no voice and no cooldown of
             // its own.
             EXPECT_EQ(entt::to_entity(next), entt::to_entity(e));
             return next;
         },
         "There!", ""},
        {"a level reset",
         [](BarkStage& s, entt::entity e) {
             s.barks.Reset();
             s.Define("spotted", {"Back!"});
             return e;
         },
         "Back!", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        BarkStage s;
        s.Define("spotted", {"There!"});
        // The first line would otherwise be held back for 20 s because of its text.
        s.barks.settings.repeat = 0.0f;
        const entt::entity first = s.Speaker();
        s.barks.SetVoice(first, "guard", "Guard");
        ASSERT_TRUE(s.Trigger(first, "spotted").said);
        s.speech.StopSpeaking(nullptr, first);
        s.speech.clock += 5.0;   // past the cooldown
        const entt::entity next = c.apply(s, first);
        const BarkResult r = s.Trigger(next, "spotted");
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.reason, c.reason);
        if (next == first && r.said) {
            // One second after the second bark is 6 s after the first. If the new time had gone to
            // a stale record, the 4 s cooldown would be over and the bark allowed.
            EXPECT_EQ(s.TriggerAfter(1.0, next, "spotted").reason, "cooldown") << "the new time is the one kept";
        }
    }
}

// The repeat time goes by the text, across events and speakers. At 1 s b says "Ugh", at 2 s a says
// "Watch out", and at 7 s b may say neither again, which leaves "Ow" whatever the seed.
TEST(Barks, ALineSaidUnderOneEventWaitsItsRepeatUnderAnother) {
    const auto none = [](std::int32_t, entt::entity) { return false; };
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        BarkStage s;
        s.barks.random.seed(seed);
        s.Define("spotted", {"Watch out"});
        BarkDefinition& hurt = s.Define("hurt", {"Watch out", "Ow", "Ugh"});
        // These two are refused by the first trigger's callback. "Ugh" has no condition and isn't
        // asked, so it is the only line left. The last trigger passes no callback, which opens all
        // three.
        hurt.lines[0].when = hurt.lines[1].when = 1;
        const entt::entity a = s.Speaker(), b = s.Speaker(6.0f);
        // The hurt lines are looked at before "Watch out" is said anywhere.
        s.speech.clock = 1.0;
        ASSERT_EQ(s.Trigger(b, "hurt", none).text, "Ugh");
        s.speech.StopSpeaking(nullptr, b);
        s.speech.clock += 1.0;
        ASSERT_EQ(s.Trigger(a, "spotted").text, "Watch out");
        s.speech.StopSpeaking(nullptr, a);
        s.speech.clock += 5.0;
        EXPECT_EQ(s.Trigger(b, "hurt").text, "Ow") << "within 20 s of the same text, seed " << seed;
    }
}

// A copy must look things up in its own maps. If it kept the original's pointers, the reset would
// leave them dangling and the cooldown at 1 s would be lost. At 5 s the copy may bark again, and
// its counts go on from the copied ones: two said, one refused.
TEST(Barks, ACopyKeepsItsOwnRecordsAndEventNumbers) {
    BarkStage s;
    s.Define("spotted", {"There!"});
    const entt::entity e = s.Speaker();
    const std::int32_t id = s.barks.EventId("spotted");
    ASSERT_TRUE(s.Trigger(e, "spotted").said);
    Barks copy = s.barks;
    s.barks.Reset();
    s.speech.StopSpeaking(nullptr, e);
    s.speech.clock += 1.0;
    EXPECT_EQ(copy.Trigger(s.scene, nullptr, s.speech, e, "spotted", {}, s.camera, entt::null).reason, "cooldown");
    s.speech.clock += 4.0;
    // The overload that takes an event number speaks through this adapter instead of the speech
    // system itself.
    FaceSpeechVoice voice(s.speech);
    EXPECT_TRUE(copy.Trigger(s.scene, nullptr, voice, e, id, {}, s.camera, entt::null).said);
    EXPECT_EQ(copy.StatsOf("spotted")->said, 2);
    EXPECT_EQ(copy.StatsOf("spotted")->reasons.at("cooldown"), 1);
    EXPECT_EQ(s.barks.StatsOf("spotted"), nullptr) << "the original was reset";
    // Reset leaves the table of event numbers alone, so a caller may hold on to a number across
    // levels. The refusal is again counted under the event's name.
    EXPECT_EQ(s.barks.Trigger(s.scene, nullptr, voice, e, id, {}, s.camera, entt::null).reason, "none")
        << "the number outlives the reset; its definition does not";
    EXPECT_EQ(s.barks.StatsOf("spotted")->reasons.at("none"), 1);
}

// Defining a bark gives out no number: 0 is still unknown here although "spotted" is defined. An
// unknown number has no name to count under, so the statistics stay empty.
TEST(Barks, AnEventNumberNotGivenOutSaysNoneAndCountsNothing) {
    BarkStage s;
    s.Define("spotted", {"There!"});
    FaceSpeechVoice voice(s.speech);
    for (const std::int32_t id : {-1, 0, 7}) {
        EXPECT_EQ(s.barks.Trigger(s.scene, nullptr, voice, s.Speaker(), id, {}, s.camera, entt::null).reason, "none")
            << id;
    }
    EXPECT_TRUE(s.barks.stats.empty());
    // Numbers run from 0 in the order the names are first asked for, and a name asked for again
    // gets the same one.
    EXPECT_EQ(s.barks.EventId("spotted"), 0);
    EXPECT_EQ(s.barks.EventId("hurt"), 1);
    EXPECT_EQ(s.barks.EventId("spotted"), 0);
}

// The callback runs in the middle of a's trigger and adds entries to the same maps, then completes
// a whole trigger for b. The outer one must carry on with the definition it had found, "default",
// and not with the new "guard" one or a reference the insertion has moved. The clock stands still
// meanwhile, so the outer trigger has passed the gap test before it asks.
TEST(Barks, AConditionThatDefinesAndTriggersBarksLeavesItsTriggerWhole) {
    BarkStage s;
    s.Define("spotted", {"There!"}).lines[0].when = 1;
    const entt::entity a = s.Speaker(), b = s.Speaker(6.0f);
    s.barks.SetVoice(a, "guard", "Guard");
    s.barks.SetVoice(b, "guard", "Guard");
    std::string nested;
    const auto condition = [&](std::int32_t, entt::entity speaker) {
        // Acts once only, for a; the text that b says then marks it as done.
        if (speaker == a && nested.empty()) {
            s.Define("spotted", {"Halt!", "Stop!", "Freeze!", "Stay!", "Wait!"}, "guard");   // a's next would find it
            nested = s.Trigger(b, "spotted").text;
        }
        return true;
    };
    const BarkResult r = s.Trigger(a, "spotted", condition);
    EXPECT_FALSE(nested.empty());
    EXPECT_EQ(r.text, "There!") << r.reason;
    // The outer bark is recorded in the definition its line came from. Statistics are kept by
    // event and not by voice, so b's "guard" line brings the count to two.
    EXPECT_EQ(s.barks.definitions.at({"default", "spotted"}).recent.size(), 1u);
    EXPECT_EQ(s.barks.StatsOf("spotted")->said, 2);
}

} // namespace

// A line's condition may change the speaker's voice or forget it; the line then
// goes out under the name the speaker has when it is said, and its time is kept where the next
// trigger looks.
TEST(Barks, TheNameAndTimeOfALineAreTheOnesAfterItsConditions) {
    // The change is applied from inside the condition. The name is therefore read after the
    // conditions have run: "Captain" and not "Guard", or nothing at all once the voice is
    // forgotten.
    struct Case {
        const char* change;
        std::function<void(BarkStage&, entt::entity)> apply;
        const char* name;
    } cases[] = {
        {"nothing", [](BarkStage&, entt::entity) {}, "Guard"},
        {"a new name", [](BarkStage& s, entt::entity e) { s.barks.SetVoice(e, "guard", "Captain"); }, "Captain"},
        {"the voice forgotten", [](BarkStage& s, entt::entity e) { s.barks.SetVoice(e, "", ""); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        BarkStage s;
        s.Define("spotted", {"There!"}).lines[0].when = 1;
        const entt::entity e = s.Speaker();
        s.barks.SetVoice(e, "guard", "Guard");
        // A first bark, so that the second finds records already kept for this speaker and this
        // text, which the change then makes out of date.
        ASSERT_TRUE(s.Trigger(e, "spotted", [](std::int32_t, entt::entity) { return true; }).said);
        s.speech.StopSpeaking(nullptr, e);
        s.speech.clock += 5.0;   // past the cooldown, within the repeat window
        bool changed = false;
        const auto condition = [&](std::int32_t, entt::entity speaker) {
            // The change is made on the first call only, however often the condition is asked.
            if (!changed) c.apply(s, speaker);
            changed = true;
            return true;
        };
        const BarkResult r = s.Trigger(e, "spotted", condition);
        ASSERT_TRUE(r.said) << r.reason;
        EXPECT_EQ(s.speech.lines.at(e).name, c.name);
        const auto said = s.barks.line_said_at.find("There!");
        ASSERT_NE(said, s.barks.line_said_at.end());
        // The entry from the first bark, 5 s older, must have been overwritten; a time written to
        // an outdated place would leave the old value here.
        EXPECT_EQ(said->second, s.speech.clock);
    }
}
