/*
 * Ties the names that level scripts can use to the C++ bodies that answer them and to a neutral
 * result for when there is nothing to answer with. The rows sit in constexpr arrays, and the
 * FunctionList and MemberList constants at the end wrap one array apiece for the rest of the
 * program. A function row holds either a ready closure or a signature string with a body that
 * takes parsed arguments; a member row describes a method or a property of a handle. PushNeutral
 * turns a neutral into Lua values, and bodies such as those of the access table call it directly.
 * The compiler doesn't compare a signature string with its body, so the two have to be changed
 * together.
 */
#include "script/ApiSurface.h"
#include "script/InputTable.h"
#include "script/LocalisationTable.h"
#include "script/UiTable.h"

namespace kx {

// Pushes the values of a neutral result and returns how many there are, so a Lua C function can
// end with return PushNeutral(...). Lua takes that many values from the top of the stack, so
// arguments still lying below do no harm, and the count has to match the pushes exactly: too high
// a count would hand the script its own arguments as results. Three pushes is the largest case,
// well within the free slots Lua guarantees a C function on entry.
int PushNeutral(lua_State* L, Neutral neutral) {
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when Neutral gains a value.
    switch (neutral) {
    // No result at all isn't the same as nil. Assigned to a variable it reads as nil, but
    // select("#", f()) counts 0 here and 1 for Nil, and a function that insists on an argument can
    // complain when f() is passed to it.
    case Neutral::Nothing:
        return 0;
    case Neutral::Nil:
        lua_pushnil(L);
        return 1;
    // Both booleans share one branch, with the comparison choosing the value.
    case Neutral::False:
    case Neutral::True:
        lua_pushboolean(L, neutral == Neutral::True);
        return 1;
    // Zero goes through lua_pushnumber and IntZero through lua_pushinteger. Where Lua keeps a
    // separate integer type (5.3 and later) this one prints as 0.0 and the other as 0, so the
    // choice shows wherever a script turns the answer into text.
    case Neutral::Zero:
        lua_pushnumber(L, 0.0);
        return 1;
    case Neutral::IntZero:
        lua_pushinteger(L, 0);
        return 1;
    case Neutral::EmptyString:
        lua_pushliteral(L, "");
        return 1;
    // A new table per call, so a script that writes into the answer doesn't change what the next
    // caller gets.
    case Neutral::EmptyTable:
        lua_newtable(L);
        return 1;
    case Neutral::ZeroVector:
        PushVec3(L, glm::vec3(0.0f));
        return 1;
    // Explicit nils keep the number of results the same as for a real answer, which matters to
    // scripts that pack or forward them: select("#", ...) gives 2 here and not 0.
    case Neutral::NilNil:
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    case Neutral::NilNilNil:
        lua_pushnil(L);
        lua_pushnil(L);
        lua_pushnil(L);
        return 3;
    // The order follows the function's own results. This pair serves eye_position, whose first
    // result is then nil and second false; FalseNil is the reverse and serves player_body.
    case Neutral::NilFalse:
        lua_pushnil(L);
        lua_pushboolean(L, 0);
        return 2;
    case Neutral::FalseNil:
        lua_pushboolean(L, 0);
        lua_pushnil(L);
        return 2;
    case Neutral::ZeroZero:
        lua_pushnumber(L, 0.0);
        lua_pushnumber(L, 0.0);
        return 2;
    // Serves input.pointer: two numbers and a string, so a script can do arithmetic on the first
    // two and compare the third without testing for nil.
    case Neutral::ZeroZeroString:
        lua_pushnumber(L, 0.0);
        lua_pushnumber(L, 0.0);
        lua_pushliteral(L, "");
        return 3;
    // Integers and not floats, for ui.image. ui.video uses the next case, which is the same pair
    // with a false behind it.
    case Neutral::IntInt:
        lua_pushinteger(L, 0);
        lua_pushinteger(L, 0);
        return 2;
    case Neutral::IntIntFalse:
        lua_pushinteger(L, 0);
        lua_pushinteger(L, 0);
        lua_pushboolean(L, 0);
        return 3;
    // Two empty strings, for mods.resolve. An empty string counts as true in Lua, so a script has
    // to compare the result with "" and can't just write if path then.
    case Neutral::StringString:
        lua_pushliteral(L, "");
        lua_pushliteral(L, "");
        return 2;
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast: it pushes
    // nothing and so reports no results.
    return 0;
}

namespace {

// ---- global tables and functions

constexpr ApiFunction kScriptsRows[] = {
    {"reload", Neutral::IntZero, &Closure<api::ScriptsReload>},
    {"reloads", Neutral::IntZero, &Closure<api::ScriptsReloads>},
    {"files", Neutral::EmptyTable, &Closure<api::ScriptsFiles>},
};

// Rows with a Closure in the third field get the Lua state and the host, and their bodies read
// arguments from the stack themselves, as AccessGet does. That suits functions whose arguments
// vary in type or number; any checking is then the body's job, because the row carries no
// signature. The neutral of run is a string and not nil, so a script can print or join the output
// without a test.
constexpr ApiFunction kConsoleRows[] = {
    {"run", Neutral::EmptyString, &Closure<api::ConsoleRun>},
    {"complete", Neutral::Nil, &Closure<api::ConsoleComplete>},
};

// These rows leave the closure null and give a signature with a body that receives CallArgs. The
// signature has one letter per argument, in order, and a capital marks one that may be left out:
// AccessCaption, declared "sVT", reads its text straight away but tests given before it touches
// the vector or the table. So bake, with "sT", needs its string and can do without the table,
// while an empty signature, as for clear and stats, declares no arguments. Adding an argument
// means changing both the string and the args index used in the body.
constexpr ApiFunction kCrowdsRows[] = {
    {"bake", Neutral::Nil, nullptr, "sT", &api::CrowdsBake},
    {"figure", Neutral::Nil, nullptr, "i", &api::CrowdsFigure},
    {"spawn", Neutral::Nil, nullptr, "t", &api::CrowdsSpawn},
    {"herd", Neutral::Nil, nullptr, "t", &api::CrowdsHerd},
    {"remove", Neutral::Nothing, nullptr, "i", &api::CrowdsRemove},
    {"clear", Neutral::Nothing, nullptr, "", &api::CrowdsClear},
    {"goal", Neutral::Nothing, nullptr, "iv", &api::CrowdsGoal},
    {"formation", Neutral::Nothing, nullptr, "isN", &api::CrowdsFormation},
    {"stampede", Neutral::Nothing, nullptr, "iN", &api::CrowdsStampede},
    {"threat", Neutral::Nothing, nullptr, "vT", &api::CrowdsThreat},
    {"players_scare", Neutral::Nothing, nullptr, "bT", &api::CrowdsPlayersScare},
    {"count_in", Neutral::IntZero, nullptr, "ivv", &api::CrowdsCountIn},
    {"walkable", Neutral::IntZero, nullptr, "iv", &api::CrowdsWalkable},
    {"centre", Neutral::ZeroVector, nullptr, "i", &api::CrowdsCentre},
    {"agents", Neutral::EmptyTable, nullptr, "i", &api::CrowdsAgents},
    {"lod", Neutral::Nothing, nullptr, "t", &api::CrowdsLod},
    {"stats", Neutral::EmptyTable, nullptr, "", &api::CrowdsStats},
};

// The neutrals split by use. Functions that act answer nothing, while those that report answer
// something a script can work with: pieces, stats and budget give an empty table, which can be
// looped over or indexed at once, but info gives nil and has to be tested before a field is read.
// The argument of budget is a capital T, so calling it bare is allowed and still answers a table.
constexpr ApiFunction kDestructionRows[] = {
    {"strain", Neutral::Nothing, nullptr, "avnN", &api::DestructionStrain},
    {"weaken", Neutral::Nothing, nullptr, "avnN", &api::DestructionWeaken},
    {"blast", Neutral::Nothing, nullptr, "vnT", &api::DestructionBlast},
    {"remove", Neutral::Nothing, nullptr, "en", &api::DestructionRemove},
    {"anchor_field", Neutral::Nothing, nullptr, "vv", &api::DestructionAnchorField},
    {"kill_field", Neutral::Nothing, nullptr, "vvN", &api::DestructionKillField},
    {"sleep_field", Neutral::Nothing, nullptr, "vvN", &api::DestructionSleepField},
    {"info", Neutral::Nil, nullptr, "e", &api::DestructionInfo},
    {"pieces", Neutral::EmptyTable, nullptr, "e", &api::DestructionPieces},
    {"stats", Neutral::EmptyTable, nullptr, "", &api::DestructionStats},
    {"budget", Neutral::EmptyTable, nullptr, "T", &api::DestructionBudget},
};

// Nil and not a number or a zero vector is the neutral throughout, because 0 would read as a real
// ground height. Scripts should test the result before using it: terrain.height(x, y) + 1 raises
// an error on nil. The first three need both numbers, while info has two capitals and can be
// called with none.
constexpr ApiFunction kTerrainRows[] = {
    {"height", Neutral::Nil, nullptr, "nn", &api::TerrainHeight},
    {"normal", Neutral::Nil, nullptr, "nn", &api::TerrainNormal},
    {"surface", Neutral::Nil, nullptr, "nn", &api::TerrainSurface},
    {"info", Neutral::Nil, nullptr, "NN", &api::TerrainInfo},
};

// Several functions here answer two numbers, so local x, y = input.move() gives values fit for
// arithmetic even when the answer is neutral. Functions that define, load or rebind answer false
// as their neutral, which lets a script notice that nothing was changed. Both row shapes occur
// side by side: the closures read their own arguments, the rest rely on the signature. In rebind,
// "sssI" asks for three strings and takes an optional fourth argument, so its body has to test
// given before using that one.
constexpr ApiFunction kInputRows[] = {
    {"down", Neutral::False, &Closure<api::InputDownBody>},
    {"pressed", Neutral::False, &Closure<api::InputPressedBody>},
    {"move", Neutral::ZeroZero, &Closure<api::InputMove>},
    {"pointer", Neutral::ZeroZeroString, &Closure<api::InputPointer>},
    {"gamepad", Neutral::False, &Closure<api::InputGamepad>},
    {"simulate", Neutral::Nothing, &Closure<api::InputSimulate>},
    {"label", Neutral::EmptyString, &Closure<api::InputLabel>},
    {"define_action", Neutral::False, nullptr, "sT", &api::InputDefineAction},
    {"define_context", Neutral::False, nullptr, "st", &api::InputDefineContext},
    {"define", Neutral::False, nullptr, "t", &api::InputDefine},
    {"load", Neutral::False, nullptr, "s", &api::InputLoad},
    {"push", Neutral::False, nullptr, "sI", &api::InputPush},
    {"pop", Neutral::False, nullptr, "s", &api::InputPop},
    {"is_active", Neutral::False, nullptr, "s", &api::InputIsActive},
    {"active", Neutral::EmptyTable, &Closure<api::InputActive>},
    {"contexts", Neutral::EmptyTable, &Closure<api::InputContexts>},
    {"action", Neutral::False, &Closure<api::InputAction>},
    {"value", Neutral::ZeroZero, &Closure<api::InputValueBody>},
    {"triggered", Neutral::False, &Closure<api::InputTriggered>},
    {"started", Neutral::False, &Closure<api::InputStarted>},
    {"completed", Neutral::False, &Closure<api::InputCompleted>},
    {"ongoing", Neutral::False, &Closure<api::InputOngoing>},
    {"held", Neutral::Zero, &Closure<api::InputHeld>},
    {"on_action", Neutral::IntZero, nullptr, "sfS", &api::InputOnAction},
    {"off", Neutral::Nothing, &Closure<api::InputOff>},
    {"glyph", Neutral::EmptyString, &Closure<api::InputGlyph>},
    {"glyph_text", Neutral::EmptyString, nullptr, "sS", &api::InputGlyphText},
    {"glyph_id", Neutral::EmptyString, nullptr, "sS", &api::InputGlyphId},
    {"plain", Neutral::EmptyString, nullptr, "s", &api::InputPlain},
    {"device", Neutral::EmptyString, &Closure<api::InputDevice>},
    {"set_device", Neutral::Nothing, &Closure<api::InputSetDevice>},
    {"bindings", Neutral::EmptyTable, nullptr, "sS", &api::InputBindings},
    {"rebind", Neutral::False, nullptr, "sssI", &api::InputRebind},
    {"capture", Neutral::False, nullptr, "ssSI", &api::InputCapture},
    {"capturing", Neutral::False, &Closure<api::InputCapturing>},
    {"has_action", Neutral::False, nullptr, "s", &api::InputHasAction},
    {"hold_to_toggle", Neutral::False, nullptr, "sB", &api::InputHoldToToggle},
    {"reset", Neutral::Nothing, &Closure<api::InputReset>},
    {"conflicts", Neutral::EmptyTable, nullptr, "ss", &api::InputConflicts},
    {"save", Neutral::False, &Closure<api::InputSave>},
    {"load_bindings", Neutral::False, nullptr, "s", &api::InputLoadBindings},
    {"preset", Neutral::EmptyString, &Closure<api::InputPreset>},
};

// The bodies push their own neutrals when a service is absent, so a change to a neutral in this
// table has to be made in the body as well. One pair differs: timing is declared Zero here, but
// its body answers 1.0 without settings, so that scaling by it changes nothing. get is a closure
// because its argument may be a key or be absent, whereas set has the signature "sa": a key and a
// value of any type. names needs no service, since its keys come from a static function.
constexpr ApiFunction kAccessRows[] = {
    {"get", Neutral::Nil, &Closure<api::AccessGet>},
    {"set", Neutral::False, nullptr, "sa", &api::AccessSet},
    {"names", Neutral::EmptyTable, &Closure<api::AccessNames>},
    {"timing", Neutral::Zero, &Closure<api::AccessTiming>},
    {"caption", Neutral::False, nullptr, "sVT", &api::AccessCaption},
    {"captions", Neutral::EmptyTable, &Closure<api::AccessCaptions>},
    {"say", Neutral::False, nullptr, "sB", &api::AccessSay},
    {"spoken", Neutral::EmptyTable, &Closure<api::AccessSpoken>},
};

// An array of one row, because a FunctionList is built from an array. The neutral is an empty
// string, so text built around tr("key") still joins without an error. The second argument is
// optional.
constexpr ApiFunction kTrRows[] = {
    {"tr", Neutral::EmptyString, nullptr, "sT", &api::Tr},
};

// The yes-or-no questions have false as their neutral and the two counts an integer 0, so both can
// be used directly in conditions and sums; but 0 is true in Lua, so write localisation.count() > 0
// and not just if localisation.count(). In visual, "sB" makes the second argument an optional
// boolean, which the body has to test with given, as AccessSay does for its own.
constexpr ApiFunction kLocalisationRows[] = {
    {"language", Neutral::EmptyString, &Closure<api::LocLanguage>},
    {"set_language", Neutral::False, nullptr, "s", &api::LocSetLanguage},
    {"languages", Neutral::EmptyTable, &Closure<api::LocLanguages>},
    {"has", Neutral::False, nullptr, "s", &api::LocHas},
    {"count", Neutral::IntZero, &Closure<api::LocCount>},
    {"load", Neutral::False, nullptr, "s", &api::LocLoad},
    {"visual", Neutral::EmptyString, nullptr, "sB", &api::LocVisual},
    {"rtl", Neutral::False, nullptr, "s", &api::LocRtl},
    {"has_glyphs", Neutral::False, nullptr, "s", &api::LocHasGlyphs},
    {"fonts", Neutral::EmptyTable, &Closure<api::LocFonts>},
    {"unfound", Neutral::IntZero, &Closure<api::LocUnfound>},
};

// A script calls these and acts on the result in the same line, so the neutrals are chosen by
// result shape: button gives false, which reads as not pressed, and input gives an empty string.
// slider gives 0 and not the value passed in, which matters to a script that writes v =
// ui.slider(...) back over its own variable. text_size and size answer two numbers, image two
// integers, and video two integers and a boolean. text and rect answer nil and need a test first.
constexpr ApiFunction kUiRows[] = {
    {"message", Neutral::Nothing, nullptr, "sN", &api::UiMessage},
    {"set", Neutral::Nothing, nullptr, "sA", &api::UiSet},
    {"title", Neutral::Nothing, nullptr, "sSN", &api::UiTitle},
    {"fade", Neutral::Nothing, nullptr, "nN", &api::UiFade},
    {"fading", Neutral::False, &Closure<api::UiFading>},
    {"hud", Neutral::False, nullptr, "B", &api::UiHud},
    {"bar", Neutral::Nothing, nullptr, "sNNNN", &api::UiBar},
    {"cursor", Neutral::Nothing, nullptr, "b", &api::UiCursor},
    {"controls", Neutral::Nothing, nullptr, "A", &api::UiControls},
    {"pause_buttons", Neutral::Nothing, nullptr, "A", &api::UiPauseButtons},
    {"theme", Neutral::Nothing, nullptr, "A", &api::UiSetTheme},
    {"screen", Neutral::EmptyTable, &Closure<api::UiScreen>},
    {"menu", Neutral::Nothing, nullptr, "sf", &api::UiMenu},
    {"button", Neutral::False, nullptr, "s", &api::UiButton},
    {"input", Neutral::EmptyString, nullptr, "sS", &api::UiInput},
    {"slider", Neutral::Zero, nullptr, "snNNS", &api::UiSlider},
    {"line", Neutral::Nothing, nullptr, "nnnnT", &api::UiLine},
    {"text_size", Neutral::ZeroZero, nullptr, "sNN", &api::UiTextSize},
    {"text", Neutral::Nil, &Closure<api::UiText>},
    {"glyph", Neutral::Nothing, nullptr, "sS", &api::UiGlyph},
    {"space", Neutral::Nothing, nullptr, "N", &api::UiSpace},
    {"center", Neutral::Nothing, nullptr, "B", &api::UiCenter},
    {"back", Neutral::False, &Closure<api::UiBack>},
    {"rect", Neutral::Nil, &Closure<api::UiRect>},
    {"simulate", Neutral::Nothing, &Closure<api::UiSimulate>},
    {"same_line", Neutral::Nothing, &Closure<api::UiSameLine>},
    {"size", Neutral::ZeroZero, &Closure<api::UiSize>},
    {"video", Neutral::IntIntFalse, nullptr, "sT", &api::UiVideo},
    {"image", Neutral::IntInt, nullptr, "sT", &api::UiImage},
    {"image_forget", Neutral::Nothing, nullptr, "s", &api::UiImageForget},
    {"image_stats", Neutral::EmptyTable, &Closure<api::UiImageStats>},
    {"image_settings", Neutral::Nothing, nullptr, "t", &api::UiImageSettings},
};

// The neutral of forward and up is a vector of length 0, not a unit vector, so a script that
// divides by its length has to check first. aim is the row here that has a ready closure and a
// signature as well. Optional arguments let one name serve for reading and writing, as with fov,
// whose "N" may be left out. to_screen has three results in this table and two in kCamerasRows, so
// code moved from one table to the other has to be adjusted.
constexpr ApiFunction kCameraRows[] = {
    {"position", Neutral::ZeroVector, nullptr, "", &api::CameraPosition},
    {"forward", Neutral::ZeroVector, nullptr, "", &api::CameraForward},
    {"up", Neutral::ZeroVector, nullptr, "", &api::CameraUp},
    {"aim", Neutral::NilNil, &Closure<api::CameraAim>, "S"},
    {"set", Neutral::Nothing, nullptr, "vVNE", &api::CameraSet},
    {"mount", Neutral::Nothing, nullptr, "eVT", &api::CameraMount},
    {"attach", Neutral::Nothing, nullptr, "eaV", &api::CameraAttach},
    {"player_moves", Neutral::False, nullptr, "B", &api::CameraPlayerMoves},
    {"release", Neutral::Nothing, nullptr, "", &api::CameraRelease},
    {"view", Neutral::EmptyString, nullptr, "a", &api::CameraView},
    {"lock_view", Neutral::Nil, nullptr, "*", &api::CameraLockView},
    {"can_switch_view", Neutral::False, nullptr, "", &api::CameraCanSwitchView},
    {"fov", Neutral::Zero, nullptr, "N", &api::CameraFov},
    {"cut", Neutral::Nothing, nullptr, "", &api::CameraCut},
    {"kick", Neutral::Nothing, nullptr, "nNN", &api::CameraKick},
    {"ortho", Neutral::Nil, nullptr, "a", &api::CameraOrtho},
    {"view_size", Neutral::ZeroZero, nullptr, "N", &api::CameraViewSize},
    {"perspective", Neutral::Zero, nullptr, "N", &api::CameraPerspective},
    {"to_screen", Neutral::NilNilNil, nullptr, "vT", &api::CameraToScreen},
};

// A table apart from kCameraRows although the names are close: view and to_screen exist in both
// with different signatures or results. add answers an integer, with 0 as its neutral, while get,
// live and view answer nil. set needs both of its arguments; state can be called with none; blend
// needs the first and can do without the other two.
constexpr ApiFunction kCamerasRows[] = {
    {"add", Neutral::IntZero, nullptr, "t", &api::CamerasAdd},
    {"set", Neutral::False, nullptr, "at", &api::CamerasSet},
    {"remove", Neutral::Nothing, nullptr, "a", &api::CamerasRemove},
    {"clear", Neutral::Nothing, nullptr, "", &api::CamerasClear},
    {"get", Neutral::Nil, nullptr, "a", &api::CamerasGet},
    {"list", Neutral::EmptyTable, nullptr, "", &api::CamerasList},
    {"live", Neutral::Nil, nullptr, "", &api::CamerasLive},
    {"state", Neutral::EmptyString, nullptr, "A", &api::CamerasState},
    {"blend", Neutral::Nothing, nullptr, "aST", &api::CamerasBlend},
    {"impulse", Neutral::Nothing, nullptr, "aT", &api::CamerasImpulse},
    {"view", Neutral::Nil, nullptr, "", &api::CamerasView},
    {"to_screen", Neutral::NilNil, nullptr, "v", &api::CamerasToScreen},
};

// get answers nil and not an empty string, so a script can write if layers.get(name) then; with ""
// that test would pass. list and objects answer an empty table, which a for loop walks zero times.
// bind takes two required arguments and two optional ones, and its body has to check given for the
// last two.
constexpr ApiFunction kLayersRows[] = {
    {"set", Neutral::False, nullptr, "ss", &api::LayersSet},
    {"get", Neutral::Nil, nullptr, "s", &api::LayersGet},
    {"list", Neutral::EmptyTable, &Closure<api::LayersList>},
    {"objects", Neutral::EmptyTable, nullptr, "s", &api::LayersObjects},
    {"reset", Neutral::False, nullptr, "s", &api::LayersReset},
    {"bind", Neutral::False, nullptr, "saSS", &api::LayersBind},
    {"define", Neutral::Nil, nullptr, "sT", &api::LayersDefine},
    {"add", Neutral::False, nullptr, "se", &api::LayersAdd},
};

// enable reports back with a boolean, while move and apply answer nothing, so their effect has to
// be read from another function such as changed or status. resolve is the row with two results,
// both strings; its neutral is a pair of empty strings and not nil, so compare with "" to find out
// whether anything was found.
constexpr ApiFunction kModsRows[] = {
    {"list", Neutral::EmptyTable, &Closure<api::ModsList>},
    {"enable", Neutral::False, nullptr, "sb", &api::ModsEnable},
    {"move", Neutral::Nothing, nullptr, "si", &api::ModsMove},
    {"apply", Neutral::Nothing, &Closure<api::ModsApply>},
    {"changed", Neutral::False, &Closure<api::ModsChangedFlag>},
    {"conflicts", Neutral::EmptyTable, &Closure<api::ModsConflicts>},
    {"resolve", Neutral::StringString, nullptr, "s", &api::ModsResolve},
    {"refused", Neutral::EmptyTable, &Closure<api::ModsRefused>},
    {"status", Neutral::EmptyString, &Closure<api::ModsStatus>},
    {"stopped", Neutral::IntZero, &Closure<api::ModsStopped>},
};

// length may be called with or without a number, and answers a number in both cases, so it reads
// as well as it sets. point and caught are nil as their neutral, but path is an empty table: a
// script drawing the line can loop over path directly and has to test point first. fire accepts a
// call without its vector, while attach insists on one and leaves its second argument open.
constexpr ApiFunction kGrappleRows[] = {
    {"enable", Neutral::Nothing, nullptr, "a", &api::GrappleEnable},
    {"enabled", Neutral::False, nullptr, "", &api::GrappleEnabled},
    {"attach", Neutral::Nothing, nullptr, "vE", &api::GrappleAttach},
    {"fire", Neutral::False, nullptr, "V", &api::GrappleFire},
    {"release", Neutral::Nothing, nullptr, "B", &api::GrappleRelease},
    {"holding", Neutral::False, nullptr, "", &api::GrappleHolding},
    {"point", Neutral::Nil, nullptr, "", &api::GrapplePoint},
    {"path", Neutral::EmptyTable, nullptr, "", &api::GrapplePath},
    {"caught", Neutral::Nil, nullptr, "", &api::GrappleCaught},
    {"length", Neutral::Zero, nullptr, "N", &api::GrappleLength},
    {"reel", Neutral::Nothing, nullptr, "n", &api::GrappleReel},
};

// The string is the name scripts depend on, and the C++ name may differ: morphs runs BodySliders
// and morph runs BodySetMorph. Renaming a body therefore costs scripts nothing, but changing a
// string breaks the scripts that call it.
constexpr ApiFunction kBodyRows[] = {
    {"morphs", Neutral::EmptyTable, &Closure<api::BodySliders>},
    {"morph", Neutral::Nil, &Closure<api::BodySetMorph>},
    {"reset", Neutral::Nothing, &Closure<api::BodyReset>},
    {"info", Neutral::Nil, &Closure<api::BodyInfo>},
};

// One of the two lists of network functions; kNetLaterRows holds the other, and no name occurs in
// both. The neutrals describe a game without a session: active, connected, is_host and is_client
// are false and id is 0. Since is_host and is_client are then both false, if net.is_host() and if
// not net.is_client() take different branches, and a script that must also work alone should pick
// the second. The rows are closures throughout, so argument checks belong to the bodies.
constexpr ApiFunction kNetFirstRows[] = {
    {"host", Neutral::False, &Closure<api::NetHost>},
    {"max_players", Neutral::IntZero, &Closure<api::NetMaxPlayers>},
    {"set_name", Neutral::Nothing, &Closure<api::NetSetName>},
    {"name", Neutral::EmptyString, &Closure<api::NetName>},
    {"look", Neutral::EmptyString, &Closure<api::NetLook>},
    {"advertise", Neutral::Nothing, &Closure<api::NetAdvertise>},
    {"lan_games", Neutral::EmptyTable, &Closure<api::NetLanGames>},
    {"report", Neutral::False, &Closure<api::NetReport>},
    {"lobby", Neutral::EmptyString, &Closure<api::NetLobby>},
    {"list_online", Neutral::Nothing, &Closure<api::NetListOnline>},
    {"online_games", Neutral::EmptyTable, &Closure<api::NetOnlineGames>},
    {"online_status", Neutral::EmptyTable, &Closure<api::NetOnlineStatus>},
    {"join", Neutral::False, &Closure<api::NetJoin>},
    {"predict", Neutral::Zero, &Closure<api::NetPredict>},
    {"predicted", Neutral::False, &Closure<api::NetPredicted>},
    {"leave", Neutral::Nothing, &Closure<api::NetLeave>},
    {"active", Neutral::False, &Closure<api::NetActive>},
    {"is_host", Neutral::False, &Closure<api::NetIsHost>},
    {"is_client", Neutral::False, &Closure<api::NetIsClient>},
    {"connected", Neutral::False, &Closure<api::NetConnected>},
    {"id", Neutral::IntZero, &Closure<api::NetId>},
    {"dedicated", Neutral::False, &Closure<api::NetDedicated>},
    {"bot", Neutral::False, &Closure<api::NetBot>},
    {"uid", Neutral::EmptyString, &Closure<api::NetUid>},
    {"budget", Neutral::IntZero, &Closure<api::NetBudget>},
    {"relevancy", Neutral::Zero, &Closure<api::NetRelevancy>},
    {"stats", Neutral::EmptyTable, &Closure<api::NetStats>},
};

// player and world give nil as their neutral and not an empty table, so a script can tell that
// nothing is stored from a stored table with no fields, and has to test before indexing. The
// matching set_ functions and save answer nothing, so success can't be read from their result;
// info answers a table.
constexpr ApiFunction kPersistRows[] = {
    {"on", Neutral::False, &Closure<api::PersistOn>},
    {"enable", Neutral::Nothing, &Closure<api::PersistEnable>},
    {"dir", Neutral::EmptyString, &Closure<api::PersistDir>},
    {"player", Neutral::Nil, &Closure<api::PersistPlayer>},
    {"set_player", Neutral::Nothing, &Closure<api::PersistSetPlayer>},
    {"world", Neutral::Nil, &Closure<api::PersistWorld>},
    {"set_world", Neutral::Nothing, &Closure<api::PersistSetWorld>},
    {"save", Neutral::Nothing, &Closure<api::PersistSave>},
    {"info", Neutral::EmptyTable, &Closure<api::PersistInfo>},
};

// tether, history and avatar answer as a game without players until the session's tethers and
// histories exist.
constexpr ApiFunction kNetLaterRows[] = {
    {"players", Neutral::EmptyTable, &Closure<api::NetPlayers>},
    {"send", Neutral::False, &Closure<api::NetSend>},
    {"max_speed", Neutral::Zero, &Closure<api::NetMaxSpeed>},
    {"set", Neutral::Nothing, &Closure<api::NetSet>},
    {"object", Neutral::Nil, &Closure<api::NetObject>},
    {"give", Neutral::Nothing, &Closure<api::NetGive>},
    {"owner", Neutral::IntZero, &Closure<api::NetOwner>},
    {"mine", Neutral::False, &Closure<api::NetMine>},
    {"place", Neutral::False, &Closure<api::NetPlace>},
    {"tether", Neutral::Nil, &Closure<api::NetTether>},
    {"on", Neutral::IntZero, &Closure<api::NetOn>},
    {"off", Neutral::IntZero, &Closure<api::NetOff>},
    {"time", Neutral::Zero, &Closure<api::NetTime>},
    {"ping", Neutral::Nil, &Closure<api::NetPing>},
    {"view_delay", Neutral::Zero, &Closure<api::NetViewDelay>},
    {"history", Neutral::Nil, &Closure<api::NetHistory>},
    {"avatar", Neutral::Nothing, &Closure<api::NetAvatar>},
    {"get", Neutral::Nil, &Closure<api::NetGet>},
};

// head and hand answer an empty table as their neutral, so reading a field of the result gives nil
// and not an error for indexing nil; code that goes a level deeper still needs a test. steering
// answers two results and pointer one, both nil as neutrals. Functions that move or shake
// something answer nothing, and active is the plain boolean to ask first.
constexpr ApiFunction kVrRows[] = {
    {"active", Neutral::False, &Closure<api::VrActive>},
    {"head", Neutral::EmptyTable, &Closure<api::VrHead>},
    {"hand", Neutral::EmptyTable, &Closure<api::VrHand>},
    {"hand_busy", Neutral::False, &Closure<api::VrHandBusy>},
    {"snap_hand", Neutral::Nothing, &Closure<api::VrSnapHand>},
    {"wrap_hand", Neutral::Nothing, &Closure<api::VrWrapHand>},
    {"hands", Neutral::Nothing, &Closure<api::VrHands>},
    {"steering", Neutral::NilNil, &Closure<api::VrSteering>},
    {"fake", Neutral::Nothing, &Closure<api::VrFake>},
    {"aim_hand", Neutral::EmptyString, &Closure<api::VrAimHand>},
    {"pointer", Neutral::Nil, &Closure<api::VrPointer>},
    {"haptic", Neutral::Nothing, &Closure<api::VrHaptic>},
};

// Nil as its neutral, unlike most statistics functions above, which answer a table: test the
// result before reading a field.
constexpr ApiFunction kSliceStatsRows[] = {
    {"slice_stats", Neutral::Nil, &Closure<api::SliceStatsTable>},
};

constexpr ApiFunction kDebrisRows[] = {
    {"debris_limit", Neutral::EmptyTable, nullptr, "I", &api::DebrisLimit},
};

// Has the same signature and neutral as the entity method motion_match, which keeps the two forms
// alike for scripts; change them together.
constexpr ApiFunction kPlayerMotionMatchRows[] = {
    {"player_motion_match", Neutral::False, nullptr, "a", &api::PlayerMotionMatch},
};

// Functions that look for one thing answer nil, those that collect answer an empty table: find and
// raycast need a test, while find_all and overlap_sphere can go straight into a loop.
// spawn_model_async repeats the letters of spawn_model and adds one optional argument at the end,
// but its result is nothing, so a script can't take the new object from the call as it can with
// spawn_model. joint and rope accept a call without their table.
constexpr ApiFunction kWorldRows[] = {
    {"find", Neutral::Nil, nullptr, "s", &api::Find},
    {"joint", Neutral::Nil, nullptr, "T", &api::JointFunction},
    {"rope", Neutral::Nil, nullptr, "T", &api::RopeFunction},
    {"spawn_decal", Neutral::Nil, nullptr, "t", &api::SpawnDecal},
    {"decal_pool", Neutral::IntZero, nullptr, "I", &api::DecalPoolSize},
    {"decal_count", Neutral::IntZero, nullptr, "", &api::DecalCountNow},
    {"clear_decals", Neutral::Nothing, nullptr, "", &api::ClearDecalPool},
    {"find_all", Neutral::EmptyTable, nullptr, "s", &api::FindAll},
    {"spawn", Neutral::Nil, nullptr, "aV", &api::Spawn},
    {"spawn_model", Neutral::Nil, nullptr, "sVNA", &api::SpawnModel},
    {"preload_model", Neutral::Nothing, nullptr, "s", &api::PreloadModel},
    {"spawn_model_async", Neutral::Nothing, nullptr, "sVNAA", &api::SpawnModelAsync},
    {"draw_rope", Neutral::Nothing, nullptr, "sVVT", &api::DrawRope},
    {"raycast", Neutral::Nil, nullptr, "vvNA", &api::Raycast},
    {"overlap_sphere", Neutral::EmptyTable, nullptr, "vnT", &api::OverlapSphere},
};

// time_scale has 0 as its neutral, so a script that divides by it needs a check. play_animation
// has the signature "saN", the same as the entity method, and its options go through the shared
// reader: with true and 2 after the clip's name it loops at speed 2, but with {speed = 1.5} in the
// second place the third argument is ignored, because the reader uses the separate number only
// beside a boolean. The other animation functions here are closures and read the stack themselves.
constexpr ApiFunction kTimeRows[] = {
    {"set_time_scale", Neutral::Nothing, &Closure<api::SetTimeScale>},
    {"time_scale", Neutral::Zero, &Closure<api::TimeScale>},
    {"after", Neutral::Nothing, &Closure<api::After>},
    {"looking_at", Neutral::Nil, nullptr, "", &api::LookingAt},
    {"random", Neutral::Zero, &Closure<api::Random>},
    {"play_animation", Neutral::False, nullptr, "saN", &api::PlayAnimation},
    {"crossfade", Neutral::False, &Closure<api::Crossfade>},
    {"stop_animation", Neutral::Nothing, &Closure<api::StopAnimation>},
    {"is_playing", Neutral::False, &Closure<api::IsPlaying>},
    {"animations", Neutral::EmptyTable, &Closure<api::Animations>},
};

// SetRequest is a template over a pointer to a GameContext member, so capture_screen,
// capture_scene, respawn and restart share one body and differ in the request they address. A new
// function of this kind needs a member of the context and a row, not a body of its own.
// scene_sample and spacewarp_sample answer two results and have two nils as neutrals. find_path
// answers an empty table where random_point and nearest_point answer nil, so the length of a path
// tells whether there is one: #path == 0.
constexpr ApiFunction kFlowRows[] = {
    {"play_sound", Neutral::Nil, nullptr, "sNVa", &api::PlaySound},
    {"use", Neutral::False, nullptr, "e", &api::Use},
    {"capture_screen", Neutral::Nothing, &Closure<api::SetRequest<&GameContext::capture_screen_request>>},
    {"record", Neutral::EmptyTable, &Closure<api::Record>},
    {"screen_color", Neutral::Nil, &Closure<api::ScreenColor>},
    {"capture_scene", Neutral::Nothing, &Closure<api::SetRequest<&GameContext::capture_scene_request>>},
    {"scene_sample", Neutral::NilNil, nullptr, "nn", &api::SceneSample},
    {"spacewarp_sample", Neutral::NilNil, &Closure<api::SpacewarpSample>},
    {"grab", Neutral::False, nullptr, "e", &api::Grab},
    {"drop", Neutral::Nothing, nullptr, "", &api::Drop},
    {"teleport", Neutral::False, nullptr, "eaT", &api::Teleport},
    {"teleporter", Neutral::Nil, nullptr, "eT", &api::TeleporterPad},
    {"look", Neutral::Nothing, &Closure<api::Look>},
    {"respawn", Neutral::Nothing, &Closure<api::SetRequest<&GameContext::respawn_request>>},
    {"flashlight", Neutral::EmptyTable, &Closure<api::FlashlightSettings>},
    {"find_path", Neutral::EmptyTable, nullptr, "vv", &api::FindPath},
    {"random_point", Neutral::Nil, nullptr, "VN", &api::RandomPoint},
    {"nearest_point", Neutral::Nil, nullptr, "v", &api::NearestPoint},
    {"restart", Neutral::Nothing, &Closure<api::SetRequest<&GameContext::restart_request>>},
    {"quit", Neutral::Nothing, &Closure<api::Quit>},
    {"load_level", Neutral::Nothing, nullptr, "sST", &api::LoadLevel},
    {"loading_screen", Neutral::EmptyTable, &Closure<api::LoadingScreenSettings>},
};

// load answers nil, which a script has to test before it reads fields, while save_slots answers a
// table that can be looped over at once. read_file has two results, so a call placed last in an
// argument list passes both on; put it in parentheses to keep just the first. The rows are
// closures, and their bodies take whatever arguments they need from the stack.
constexpr ApiFunction kSaveRows[] = {
    {"save_slot", Neutral::EmptyString, &Closure<api::SaveSlot>},
    {"save_slots", Neutral::EmptyTable, &Closure<api::SaveSlots>},
    {"save", Neutral::Nothing, &Closure<api::Save>},
    {"load", Neutral::Nil, &Closure<api::Load>},
    {"delete_save", Neutral::Nothing, &Closure<api::DeleteSave>},
    {"file_exists", Neutral::False, &Closure<api::FileExists>},
    {"read_file", Neutral::NilNil, &Closure<api::ReadFile>},
    {"user_folder", Neutral::EmptyString, &Closure<api::UserFolder>},
};

// Most set_ functions need their table, but set_fog, set_exposure and set_grading declare it with
// a capital T and may be called bare. The water functions don't share a neutral: water_height is
// nil while water_normal is a zero vector, so ask for the height first and treat nil as no water.
// player_body answers two results, false and nil as neutrals, which lets a script write local ok,
// why = player_body(...). In move_player the three arguments are optional one by one, so its body
// can't take one being given as proof that the others are.
constexpr ApiFunction kSettingsRows[] = {
    {"graphics", Neutral::Nothing, &Closure<api::Graphics>},
    {"physics_stats", Neutral::EmptyTable, &Closure<api::PhysicsStatsTable>},
    {"graphics_quality", Neutral::EmptyString, &Closure<api::GraphicsQuality>},
    {"graphics_hdr_modes", Neutral::EmptyTable, &Closure<api::GraphicsHdrModes>},
    {"graphics_upscalers", Neutral::EmptyTable, &Closure<api::GraphicsUpscalers>},
    {"set_sky", Neutral::Nothing, nullptr, "t", &api::SetSky},
    {"set_clouds", Neutral::Nothing, nullptr, "t", &api::SetClouds},
    {"cloud_shadow", Neutral::Zero, nullptr, "v", &api::CloudShadow},
    {"cloud_cover", Neutral::Zero, nullptr, "v", &api::CloudCover},
    {"cirrus_cover", Neutral::Zero, nullptr, "v", &api::CirrusCover},
    {"get_clouds", Neutral::EmptyTable, &Closure<api::GetClouds>},
    {"set_wind", Neutral::Nothing, nullptr, "t", &api::SetWind},
    {"set_ocean", Neutral::Nothing, nullptr, "t", &api::SetOcean},
    {"water_height", Neutral::Nil, nullptr, "v", &api::WaterHeight},
    {"water_normal", Neutral::ZeroVector, nullptr, "v", &api::WaterNormal},
    {"water_flow", Neutral::Nil, nullptr, "v", &api::WaterFlow},
    {"water_info", Neutral::Nil, nullptr, "v", &api::WaterInfo},
    {"player_swimming", Neutral::False, &Closure<api::PlayerSwimming>},
    {"set_fog", Neutral::Nil, nullptr, "T", &api::SetFog},
    {"get_fog", Neutral::EmptyTable, &Closure<api::GetFog>},
    {"set_exposure", Neutral::Nil, nullptr, "T", &api::SetExposure},
    {"set_dof", Neutral::Nothing, nullptr, "t", &api::SetDof},
    {"set_grading", Neutral::Nil, nullptr, "T", &api::SetGrading},
    {"screen_glitch", Neutral::Nil, nullptr, "a", &api::ScreenGlitch},
    {"world_streaming", Neutral::Nil, &Closure<api::WorldStreamingTable>},
    {"perf_stats", Neutral::Nil, &Closure<api::PerfStats>},
    {"render_stats", Neutral::Nil, &Closure<api::RenderStatsTable>},
    {"light_probe", Neutral::Nil, nullptr, "vV", &api::LightProbe},
    {"sky_light", Neutral::ZeroVector, nullptr, "V", &api::SkyLight},
    {"debug_navmesh", Neutral::Nothing, nullptr, "b", &api::DebugNavmesh},
    {"pause_enabled", Neutral::Nothing},
    {"pause_game", Neutral::Nothing, nullptr, "BT", &api::PauseGame},
    {"player_controls", Neutral::Nothing, nullptr, "b", &api::PlayerControls},
    {"player_aim", Neutral::Nothing, nullptr, "bS", &api::PlayerAim},
    {"player_aim_amount", Neutral::Zero, nullptr, "", &api::PlayerAimAmount},
    {"player_options", Neutral::EmptyTable, nullptr, "T", &api::PlayerOptions},
    {"player_flying", Neutral::False, nullptr, "B", &api::PlayerFlying},
    {"show_player_body", Neutral::Nothing, nullptr, "b", &api::ShowPlayerBody},
    {"player_body", Neutral::FalseNil, nullptr, "aT", &api::PlayerBody},
    {"player_animation", Neutral::Nil, nullptr, "", &api::PlayerAnimation},
    {"player_hold", Neutral::False, nullptr, "aT", &api::PlayerHold},
    {"player_held", Neutral::Nil, nullptr, "S", &api::PlayerHeld},
    {"player_seated", Neutral::False, nullptr, "a", &api::PlayerSeated},
    {"player_crouching", Neutral::False, nullptr, "", &api::PlayerCrouching},
    {"player_crouch", Neutral::Nothing, nullptr, "b", &api::PlayerCrouch},
    {"move_player", Neutral::Nothing, nullptr, "NNB", &api::MovePlayer},
    {"set_checkpoint", Neutral::Nothing, nullptr, "V", &api::SetCheckpoint},
    {"level_name", Neutral::EmptyString, nullptr, "", &api::LevelName},
};

// Two row shapes for functions that look alike to a script: the first declares that it takes no
// arguments, the second leaves that to its body. Both have an empty table as their neutral, so the
// results can be looped over unchecked.
constexpr ApiFunction kPopulationRows[] = {
    {"scenario_markers", Neutral::EmptyTable, nullptr, "", &api::ScenarioMarkers},
    {"trail_markers", Neutral::EmptyTable, &Closure<api::TrailMarkers>},
};

// Answers a table, so #plugins() is 0 and not an error when there is nothing to list.
constexpr ApiFunction kPluginsRows[] = {
    {"plugins", Neutral::EmptyTable, &Closure<api::PluginsList>},
};

// A member row holds a name, a kind, a neutral, a signature, then method, getter and setter, and
// last a tag. For a method the signature describes the arguments after the receiver; for a
// ReadWrite property it describes the assigned value, so e.visible = true is checked against "b";
// ReadOnly rows leave it empty. The tag lets several names share one body: forward, right and up
// run EntityAxis with different axes, and nav_speed and nav_acceleration are 0 and 1 of the same
// setting pair. A wrong tag compiles and quietly answers for another name.
constexpr ApiMember kEntityRows[] = {
    {"valid", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityValid},
    {"name", MemberKind::ReadWrite, Neutral::EmptyString, "s", nullptr, &api::EntityName, &api::SetEntityName},
    {"is_player", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityIsPlayer},
    {"on_ground", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityOnGround},
    {"held", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityHeld},
    {"play_animation", MemberKind::Method, Neutral::False, "saN", &api::EntityPlayAnimation},
    {"crossfade", MemberKind::Method, Neutral::False, "sNB", &api::EntityCrossfade},
    {"animation_speed", MemberKind::Method, Neutral::Nil, "sN", &api::EntityAnimationSpeed},
    {"stop_animation", MemberKind::Method, Neutral::Nothing, "sN", &api::EntityStopAnimation},
    {"key", MemberKind::ReadOnly, Neutral::IntZero, "", nullptr, &api::EntityKey},
    {"net_id", MemberKind::ReadOnly, Neutral::IntZero, "", nullptr, &api::EntityNetId},
    {"is_playing", MemberKind::Method, Neutral::False, "s", &api::EntityIsPlaying},
    {"animate_character", MemberKind::Method, Neutral::Nothing, "t", &api::EntityAnimateCharacter},
    {"auto_animate", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntityAutoAnimate,
     &api::SetEntityAutoAnimate},
    {"animations", MemberKind::Method, Neutral::EmptyTable, "", &api::EntityAnimations},
    {"position", MemberKind::ReadWrite, Neutral::ZeroVector, "v", nullptr, &api::EntityPosition,
     &api::SetEntityPositionProperty},
    {"rotation", MemberKind::ReadWrite, Neutral::ZeroVector, "v", nullptr, &api::EntityRotation,
     &api::SetEntityRotationProperty},
    {"local_rotation", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityLocalRotation},
    {"scale", MemberKind::ReadWrite, Neutral::ZeroVector, "v", nullptr, &api::EntityScale, &api::SetEntityScaleProperty},
    {"forward", MemberKind::ReadOnly, Neutral::ZeroVector, "", nullptr, &api::EntityAxis, nullptr, api::kForwardAxis},
    {"body_turn", MemberKind::ReadOnly, Neutral::Zero, "", nullptr, &api::EntityBodyTurn},
    {"right", MemberKind::ReadOnly, Neutral::ZeroVector, "", nullptr, &api::EntityAxis, nullptr, api::kRightAxis},
    {"up", MemberKind::ReadOnly, Neutral::ZeroVector, "", nullptr, &api::EntityAxis, nullptr, api::kUpAxis},
    {"visible", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntityVisible, &api::SetEntityVisibleProperty},
    {"set_visible_tree", MemberKind::Method, Neutral::Nothing, "b", &api::EntitySetVisibleTree},
    {"hidden_from_camera", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntityHiddenFromCamera,
     &api::SetEntityHiddenFromCamera},
    {"hide_bone_from_camera", MemberKind::Method, Neutral::False, "sB", &api::EntityHideBoneFromCamera},
    {"cast_shadow", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntityCastShadow, &api::SetEntityCastShadow},
    {"mass", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityMass},
    {"velocity", MemberKind::ReadWrite, Neutral::ZeroVector, "v", nullptr, &api::EntityVelocity, &api::SetEntityVelocity},
    {"spin", MemberKind::ReadWrite, Neutral::ZeroVector, "v", nullptr, &api::EntitySpin, &api::SetEntitySpin},
    {"set_material", MemberKind::Method, Neutral::Nothing, "t", &api::EntitySetMaterial},
    {"material", MemberKind::Method, Neutral::Nil, "", &api::EntityMaterial},
    {"reset_material", MemberKind::Method, Neutral::Nothing, "", &api::EntityResetMaterial},
    {"children", MemberKind::Method, Neutral::EmptyTable, "", &api::EntityChildren},
    {"find_child", MemberKind::Method, Neutral::Nil, "s", &api::EntityFindChild},
    {"parent", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityParent},
    {"props", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityProps},
    {"move", MemberKind::Method, Neutral::Nothing, "nnn", &api::EntityMove},
    {"rotate", MemberKind::Method, Neutral::Nothing, "nnn", &api::EntityRotate},
    {"sit_on", MemberKind::Method, Neutral::Nothing, "a", &api::EntitySitOn},
    {"look_at", MemberKind::Method, Neutral::Nothing, "v", &api::EntityLookAtPoint},
    {"distance_to", MemberKind::Method, Neutral::Zero, "e", &api::EntityDistanceTo},
    {"impulse", MemberKind::Method, Neutral::Nothing, "nnn", &api::EntityImpulse},
    {"destroy", MemberKind::Method, Neutral::Nothing, "", &api::EntityDestroy},
    {"attach_script", MemberKind::Method, Neutral::False, "s", &api::EntityAttachScript},
    {"clone", MemberKind::Method, Neutral::Nil, "", &api::EntityClone},
    {"set_physics", MemberKind::Method, Neutral::Nothing, "b", &api::EntitySetPhysics},
    {"lock_2d", MemberKind::ReadWrite, Neutral::False, "a", nullptr, &api::EntityLock2d, &api::SetEntityLock2d},
    {"set_parent", MemberKind::Method, Neutral::Nothing, "E", &api::EntitySetParent},
    {"light_energy", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntityLightEnergy, &api::SetEntityLightEnergy},
    {"light_color", MemberKind::ReadWrite, Neutral::ZeroVector, "v", nullptr, &api::EntityLightColor, &api::SetEntityLightColor},
    {"light_spot_size", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntityLightSpotSize,
     &api::SetEntityLightSpotSize},
    {"light_spot_blend", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntityLightSpotBlend,
     &api::SetEntityLightSpotBlend},
    {"light_range", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntityLightRange, &api::SetEntityLightRange},
    {"light_shadows", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntityLightShadows,
     &api::SetEntityLightShadows},
    {"sun_angle", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntitySunAngle, &api::SetEntitySunAngle},
    {"light_cookie", MemberKind::ReadWrite, Neutral::Nil, "a", nullptr, &api::EntityLightCookie, &api::SetEntityLightCookie},
    {"light_cookie_floor", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntityLightCookieFloor,
     &api::SetEntityLightCookieFloor},
    {"sprite_frame", MemberKind::ReadWrite, Neutral::IntZero, "i", nullptr, &api::EntitySpriteFrame, &api::SetEntitySpriteFrame},
    {"sprite_playing", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntitySpriteFlag, nullptr,
     api::kSpritePlayingFlag},
    {"play_sprite", MemberKind::Method, Neutral::Nothing, "aINB", &api::EntityPlaySprite},
    {"stop_sprite", MemberKind::Method, Neutral::Nothing, "", &api::EntityStopSprite},
    {"sprite_flip_x", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntitySpriteFlag, &api::SetEntitySpriteFlag,
     api::kSpriteFlipXFlag},
    {"sprite_flip_y", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntitySpriteFlag, &api::SetEntitySpriteFlag,
     api::kSpriteFlipYFlag},
    {"sprite_color", MemberKind::ReadWrite, Neutral::ZeroVector, "v", nullptr, &api::EntitySpriteColor,
     &api::SetEntitySpriteColor},
    {"sprite_alpha", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntitySpriteAlpha, &api::SetEntitySpriteAlpha},
    {"sprite_layer", MemberKind::ReadWrite, Neutral::IntZero, "i", nullptr, &api::EntitySpriteSorting,
     &api::SetEntitySpriteSorting, 0},
    {"sprite_order", MemberKind::ReadWrite, Neutral::IntZero, "i", nullptr, &api::EntitySpriteSorting,
     &api::SetEntitySpriteSorting, 1},
    {"sprite_shadows", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntitySpriteFlag, &api::SetEntitySpriteFlag,
     api::kSpriteShadowsFlag},
    {"sprite_lit", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntitySpriteFlag, &api::SetEntitySpriteFlag,
     api::kSpriteLitFlag},
    {"sprite_pixelated", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntitySpriteFlag,
     &api::SetEntitySpriteFlag, api::kSpritePixelatedFlag},
    {"drive", MemberKind::Method, Neutral::Nothing, "nnNN", &api::EntityDrive},
    {"fly", MemberKind::Method, Neutral::Nothing, "nNNNN", &api::EntityFly},
    {"refuel", MemberKind::Method, Neutral::Nothing, "N", &api::EntityRefuel},
    {"leap", MemberKind::Method, Neutral::Nothing, "n", &api::EntityLeap},
    {"set_lights", MemberKind::Method, Neutral::Nothing, "b", &api::EntitySetLights},
    {"set_gear", MemberKind::Method, Neutral::Nothing, "a", &api::EntitySetGear},
    {"vehicle", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityVehicle},
    {"emitting", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntityEmitting, &api::SetEntityEmitting},
    {"emit", MemberKind::Method, Neutral::Nothing, "I", &api::EntityEmit},
    {"particle_count", MemberKind::ReadOnly, Neutral::IntZero, "", nullptr, &api::EntityParticleCount},
    {"particle_rate", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntityParticleAmount,
     &api::SetEntityParticleAmount, 0},
    {"particle_scale", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntityParticleAmount,
     &api::SetEntityParticleAmount, 1},
    {"particle_tint", MemberKind::ReadWrite, Neutral::Nil, "a", nullptr, &api::EntityParticleTint, &api::SetEntityParticleTint},
    {"particle_settings", MemberKind::Method, Neutral::Nothing, "t", &api::EntityParticleSettings},
    {"get_particle_settings", MemberKind::Method, Neutral::Nil, "", &api::EntityGetParticleSettings},
    {"add_agent", MemberKind::Method, Neutral::Nil, "T", &api::EntityAddAgent},
    {"remove_agent", MemberKind::Method, Neutral::False, "", &api::EntityRemoveAgent},
    {"has_agent", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityHasAgent},
    {"move_to", MemberKind::Method, Neutral::False, "v", &api::EntityMoveTo},
    {"combat", MemberKind::Method, Neutral::Nil, "a", &api::EntityCombat},
    {"stop", MemberKind::Method, Neutral::Nothing, "", &api::EntityStopAgent},
    {"arrived", MemberKind::ReadOnly, Neutral::True, "", nullptr, &api::EntityArrived},
    {"moving", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityMoving},
    {"nav_speed", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntityNavSetting, &api::SetEntityNavSetting, 0},
    {"nav_acceleration", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntityNavSetting,
     &api::SetEntityNavSetting, 1},
    {"motion_blur", MemberKind::Method, Neutral::Zero, "N", &api::EntityMotionBlur},
    {"set_shape", MemberKind::Method, Neutral::False, "aN", &api::EntitySetShape},
    {"get_shape", MemberKind::Method, Neutral::Zero, "a", &api::EntityGetShape},
    {"play_sound", MemberKind::Method, Neutral::Nothing, "", &api::EntityPlaySound},
    {"stop_sound", MemberKind::Method, Neutral::Nothing, "", &api::EntityStopSound},
    {"add_sound", MemberKind::Method, Neutral::Nil, "t", &api::EntityAddSound},
    {"sound_volume", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntitySoundVolume, &api::SetEntitySoundVolume},
    {"sound_pitch", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::EntitySoundPitch, &api::SetEntitySoundPitch},
    {"sound_playing", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntitySoundPlaying},
    {"sound_level", MemberKind::ReadOnly, Neutral::Zero, "", nullptr, &api::EntitySoundLevel},
    {"sound_doppler", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntitySoundDoppler},
    {"aim_target", MemberKind::ReadWrite, Neutral::Nil, "a", nullptr, &api::EntityAimTarget, &api::SetEntityAimTarget},
    {"sound_occlusion", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntitySoundOcclusion},
    {"break_apart", MemberKind::Method, Neutral::False, "VN", &api::EntityBreakApart},
    {"broken", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityBroken},
    {"joint", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityJoint},
    {"rope", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityRope},
    {"break_joint", MemberKind::Method, Neutral::False, "", &api::EntityBreakJoint},
    {"set_joint", MemberKind::Method, Neutral::False, "t", &api::EntitySetJoint},
    {"fluid", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityFluid},
    {"cloth", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityCloth},
    {"cloth_wind", MemberKind::ReadWrite, Neutral::ZeroVector, "v", nullptr, &api::EntityClothWind, &api::SetEntityClothWind},
    {"hair", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityHair},
    {"hair_lod", MemberKind::ReadWrite, Neutral::Nil, "t", nullptr, &api::EntityHairLod, &api::SetEntityHairLod},
    {"hair_gpu", MemberKind::ReadWrite, Neutral::Nil, "b", nullptr, &api::EntityHairGpu, &api::SetEntityHairGpu},
    {"layer", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityLayer},
    {"layer_active", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityLayerActive},
    {"script_paused", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntityScriptPaused,
     &api::SetEntityScriptPaused},
    {"hair_visible", MemberKind::ReadWrite, Neutral::Nil, "b", nullptr, &api::EntityHairVisible,
     &api::SetEntityHairVisible},
    {"hair_points", MemberKind::Method, Neutral::Nil, "B", &api::EntityHairPoints},
    {"call", MemberKind::Method, Neutral::Nil, "s*", &api::EntityCall},
};

// volume and cut_area are properties, cut_info is a method: e.volume but e:cut_info(). slice
// answers three results, so its neutral is three nils, and testing the first is enough to see that
// there was no answer. Its table is required, as the small t says.
constexpr ApiMember kEntityCuttingRows[] = {
    {"slice", MemberKind::Method, Neutral::NilNilNil, "t", &api::EntitySlice},
    {"volume", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityVolume},
    {"cut_area", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityCutArea},
    {"cut_info", MemberKind::Method, Neutral::Nil, "", &api::EntityCutInfo},
};

// surface_depth is nil as its neutral because 0 would read as a depth. cut_begin may be called
// without its table but still answers nil when it has nothing to give, so test the result before
// calling a method on it.
constexpr ApiMember kEntityKnifeRows[] = {
    {"cut_begin", MemberKind::Method, Neutral::Nil, "T", &api::EntityCutBegin},
    {"surface_depth", MemberKind::Method, Neutral::Nil, "v", &api::EntitySurfaceDepth},
};

// Zero counts as true in Lua, so if e:breakable() then passes even for the neutral 0; compare with
// > 0. blocks_light has true as its neutral, unlike the other boolean properties of an entity
// apart from arrived, so its default has to be kept in mind when it is read in a condition. damage
// needs a point and a number, while detach and breakable can be called bare.
constexpr ApiMember kEntityDestructionRows[] = {
    {"breakable", MemberKind::Method, Neutral::IntZero, "T", &api::EntityBreakable},
    {"unbreak", MemberKind::Method, Neutral::False, "", &api::EntityUnbreak},
    {"bounds", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityBounds},
    {"skinned_points", MemberKind::Method, Neutral::EmptyTable, "sT", &api::EntitySkinnedPoints},
    {"blocks_light", MemberKind::ReadWrite, Neutral::True, "b", nullptr, &api::EntityBlocksLight,
     &api::SetEntityBlocksLight},
    {"damageable", MemberKind::Method, Neutral::Nothing, "T", &api::EntityDamageable},
    {"detachable", MemberKind::Method, Neutral::Nothing, "T", &api::EntityDetachable},
    {"damage", MemberKind::Method, Neutral::False, "vnN", &api::EntityDamage},
    {"detach", MemberKind::Method, Neutral::False, "N", &api::EntityDetach},
    {"repair", MemberKind::Method, Neutral::Nothing, "", &api::EntityRepair},
    {"damage_state", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityDamageState},
};

// The actions ragdoll and get_up are methods, but ragdolled, ragdoll_settled, ragdoll_state and
// face_up are properties. Writing e:ragdolled() would fetch the boolean and then try to call it,
// which is a Lua error, so turning a property into a method or back breaks the scripts that use
// it. ragdoll_state is a string with "" as its neutral, so comparing or joining it needs no nil
// test.
constexpr ApiMember kEntityCharacterRows[] = {
    {"vehicle_tune", MemberKind::Method, Neutral::Nil, "A", &api::EntityVehicleTune},
    {"ragdoll", MemberKind::Method, Neutral::False, "A", &api::EntityRagdoll},
    {"get_up", MemberKind::Method, Neutral::False, "A", &api::EntityGetUp},
    {"ragdolled", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityRagdolled},
    {"ragdoll_state", MemberKind::ReadOnly, Neutral::EmptyString, "", nullptr, &api::EntityRagdollState},
    {"ragdoll_settled", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityRagdollSettled},
    {"face_up", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityFaceUp},
    {"ragdoll_bones", MemberKind::Method, Neutral::EmptyTable, "", &api::EntityRagdollBones},
    {"buoyancy", MemberKind::Method, Neutral::Nothing, "n", &api::EntityBuoyancy},
    {"lod_info", MemberKind::Method, Neutral::EmptyTable, "", &api::EntityLodInfo},
    {"push", MemberKind::Method, Neutral::Nothing, "vV", &api::EntityPush},
    {"surface", MemberKind::Method, Neutral::Nil, "T", &api::EntitySurface},
    {"motion_match", MemberKind::Method, Neutral::False, "a", &api::EntityMotionMatch},
};

// look_at is also a row of kEntityRows, there with a required point and no result, here with "aT"
// and a boolean. If both lists go into one table, the order in which they are applied decides
// which one scripts reach. anim_graph is a property, switched with e.anim_graph = true, while
// anim_set, anim_get and anim_trigger are methods that take a name. eye_position has two results,
// nil and false as neutrals, and anim_events answers a table that can be looped over even when it
// is empty.
constexpr ApiMember kEntityMotionRows[] = {
    {"motion_desire", MemberKind::Method, Neutral::Nothing, "v", &api::EntityMotionDesire},
    {"motion_info", MemberKind::Method, Neutral::Nil, "", &api::EntityMotionInfo},
    {"hit_react", MemberKind::Method, Neutral::Nil, "avT", &api::EntityHitReact},
    {"staggering", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::EntityStaggering},
    {"active_ragdoll", MemberKind::Method, Neutral::False, "T", &api::EntityActiveRagdoll},
    {"play_montage", MemberKind::Method, Neutral::False, "sT", &api::EntityPlayMontage},
    {"stop_montage", MemberKind::Method, Neutral::Nothing, "N", &api::EntityStopMontage},
    {"montage", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::EntityMontage},
    {"montage_time", MemberKind::ReadOnly, Neutral::Zero, "", nullptr, &api::EntityMontageTime},
    {"anim_events", MemberKind::Method, Neutral::EmptyTable, "s", &api::EntityAnimEvents},
    {"foot_ik", MemberKind::Method, Neutral::Nothing, "a", &api::EntityFootIk},
    {"head_look", MemberKind::Method, Neutral::False, "aT", &api::EntityHeadLook},
    {"bone_offset", MemberKind::Method, Neutral::Nil, "*", &api::EntityBoneOffset},
    {"eye_position", MemberKind::Method, Neutral::NilFalse, "", &api::EntityEyePosition},
    {"look_at", MemberKind::Method, Neutral::False, "aT", &api::EntityLookAt},
    {"hand_ik", MemberKind::Method, Neutral::False, "saT", &api::EntityHandIk},
    {"torso_twist", MemberKind::Method, Neutral::False, "aT", &api::EntityTorsoTwist},
    {"ik_chain", MemberKind::Method, Neutral::False, "saT", &api::EntityIkChain},
    {"full_body_ik", MemberKind::Method, Neutral::Nothing, "a", &api::EntityFullBodyIk},
    {"anim_graph", MemberKind::ReadWrite, Neutral::False, "b", nullptr, &api::EntityAnimGraph, &api::SetEntityAnimGraph},
    {"anim_set", MemberKind::Method, Neutral::False, "sa", &api::EntityAnimSet},
    {"anim_get", MemberKind::Method, Neutral::Nil, "s", &api::EntityAnimGet},
    {"anim_trigger", MemberKind::Method, Neutral::False, "s", &api::EntityAnimTrigger},
    {"anim_state", MemberKind::Method, Neutral::EmptyString, "S", &api::EntityAnimState},
    {"anim_goto", MemberKind::Method, Neutral::False, "sNS", &api::EntityAnimGoto},
    {"anim_layer_weight", MemberKind::Method, Neutral::Zero, "sN", &api::EntityAnimLayerWeight},
    {"anim_info", MemberKind::Method, Neutral::Nil, "S", &api::EntityAnimInfo},
};

// screen_texture has a setter and no getter, so its row offers a body for assignment alone, and
// Nil is the neutral that goes with a read. The method set_material_texture answers an integer,
// whose neutral 0 is still true in a Lua condition.
constexpr ApiMember kEntityTextureRows[] = {
    {"set_material_texture", MemberKind::Method, Neutral::IntZero, "aaT", &api::EntitySetMaterialTexture},
    {"screen_texture", MemberKind::ReadWrite, Neutral::Nil, "a", nullptr, nullptr, &api::SetEntityScreenTexture},
};

// speaking is a method here, e:speaking(), although the comparable sound_playing is a property.
// Its neutral is nil and not false: both fail a plain if, but a comparison with == false doesn't
// hold for nil.
constexpr ApiMember kEntitySpeechRows[] = {
    {"say", MemberKind::Method, Neutral::False, "aa", &api::EntitySay},
    {"stop_speaking", MemberKind::Method, Neutral::Nothing, "", &api::EntityStopSpeaking},
    {"speaking", MemberKind::Method, Neutral::Nil, "", &api::EntitySpeaking},
    {"face", MemberKind::Method, Neutral::Nil, "a", &api::EntityFace},
};


// Lua runs __eq only when both operands are userdata, or both tables, and aren't the same object
// already, so e == nil is decided without it. It lets two handles compare equal by what the body
// finds in them. Table lookups don't use it: two separate handles are two separate keys even when
// == says they are equal. Recent Lua versions insist on a string from __tostring, hence the empty
// string and not nil as its neutral.
constexpr ApiFunction kEntityMetamethodRows[] = {
    {"__eq", Neutral::False, &Closure<api::EntityEq>},
    {"__tostring", Neutral::EmptyString, &Closure<api::EntityToString>},
};

// ---- the other handle types and vec3

constexpr ApiMember kKnifeCutRows[] = {
    {"add", MemberKind::Method, Neutral::NilNil, "vv", &api::KnifeCutAdd},
    {"finish", MemberKind::Method, Neutral::Nothing, "", &api::KnifeCutFinish},
    {"object", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::KnifeCutObject},
    {"active", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::KnifeCutActive},
    {"pieces", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::KnifeCutPieces},
    {"stats", MemberKind::ReadOnly, Neutral::Nil, "", nullptr, &api::KnifeCutStats},
};

// Playback is controlled by methods that answer nothing, so calls can't be chained; whether a
// sound still runs is read from the property playing. volume, pitch and position are assigned
// directly, as in h.volume = 0.5, and the signature then describes the assigned value. attach
// needs its first argument and may be called without the vector. The names lack the sound_ prefix
// that the matching entity members carry.
constexpr ApiMember kSoundHandleRows[] = {
    {"stop", MemberKind::Method, Neutral::Nothing, "", &api::SoundHandleStop},
    {"play", MemberKind::Method, Neutral::Nothing, "", &api::SoundHandlePlay},
    {"remove", MemberKind::Method, Neutral::Nothing, "", &api::SoundHandleRemove},
    {"playing", MemberKind::ReadOnly, Neutral::False, "", nullptr, &api::SoundHandlePlaying},
    {"volume", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::SoundHandleVolume, &api::SetSoundHandleVolume},
    {"pitch", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::SoundHandlePitch, &api::SetSoundHandlePitch},
    {"position", MemberKind::ReadWrite, Neutral::ZeroVector, "v", nullptr, &api::SoundHandlePosition,
     &api::SetSoundHandlePosition},
    {"attach", MemberKind::Method, Neutral::Nothing, "eV", &api::SoundHandleAttach},
    {"detach", MemberKind::Method, Neutral::Nothing, "", &api::SoundHandleDetach},
};

// x, y and z are fields of the value itself (the entry's tag names the component).
constexpr ApiMember kVec3FieldRows[] = {
    {"x", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::Vec3GetField, &api::Vec3SetField, 0},
    {"y", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::Vec3GetField, &api::Vec3SetField, 1},
    {"z", MemberKind::ReadWrite, Neutral::Zero, "n", nullptr, &api::Vec3GetField, &api::Vec3SetField, 2},
};

// The receiver isn't part of a signature: a:dot(b) is declared "v", for b alone, and a:lerp(b,
// 0.5) is "vn". Their arguments are small letters, so none can be left out. length, dot and
// distance answer numbers and the others a vector, which matches the neutrals 0 and the zero
// vector.
constexpr ApiMember kVec3MethodRows[] = {
    {"length", MemberKind::Method, Neutral::Zero, "", &api::Vec3Length},
    {"normalized", MemberKind::Method, Neutral::ZeroVector, "", &api::Vec3Normalized},
    {"dot", MemberKind::Method, Neutral::Zero, "v", &api::Vec3Dot},
    {"cross", MemberKind::Method, Neutral::ZeroVector, "v", &api::Vec3Cross},
    {"distance", MemberKind::Method, Neutral::Zero, "v", &api::Vec3Distance},
    {"lerp", MemberKind::Method, Neutral::ZeroVector, "vn", &api::Vec3Lerp},
};

// These are passed as plain functions and not through Closure, so they don't receive the host. Lua
// hands over the operands in the order written and looks at the second one when the first has no
// such metamethod: 2 * v arrives as (2, v) and v * 2 as (v, 2), so the body can't assume that its
// first argument is a vector. __unm is called with its one operand given twice.
constexpr ApiFunction kVec3MetamethodRows[] = {
    {"__add", Neutral::ZeroVector, &api::Vec3Add},
    {"__sub", Neutral::ZeroVector, &api::Vec3Sub},
    {"__mul", Neutral::ZeroVector, &api::Vec3Mul},
    {"__div", Neutral::ZeroVector, &api::Vec3Div},
    {"__unm", Neutral::ZeroVector, &api::Vec3Unm},
    {"__eq", Neutral::False, &api::Vec3Eq},
    {"__tostring", Neutral::EmptyString, &api::Vec3ToString},
};

} // namespace

// The arrays are constexpr and so are ready before any dynamic initialisation, which means these
// lists can be built from them at any point of startup. A const at namespace scope is private to
// its source file unless an earlier declaration says extern, so a new list also needs a
// declaration in a header included above. A new array has no effect on scripts until a list here
// wraps it and the code that registers lists picks that up.
const FunctionList kScriptsTable{kScriptsRows};
const FunctionList kConsoleTable{kConsoleRows};
const FunctionList kCrowdsTable{kCrowdsRows};
const FunctionList kDestructionTable{kDestructionRows};
const FunctionList kTerrainTable{kTerrainRows};
const FunctionList kInputTable{kInputRows};
const FunctionList kAccessTable{kAccessRows};
// Wraps a single function, unlike the neighbouring lists, which hold the functions of a script
// table.
const FunctionList kTrFunction{kTrRows};
const FunctionList kLocalisationTable{kLocalisationRows};
const FunctionList kUiTable{kUiRows};
const FunctionList kCameraTable{kCameraRows};
const FunctionList kCamerasTable{kCamerasRows};
const FunctionList kLayersTable{kLayersRows};
const FunctionList kModsTable{kModsRows};
const FunctionList kGrappleTable{kGrappleRows};
// The network functions are split over this list, kNetLaterFunctions and the single
// kNetMorphsFunction, so a search for a net name has to cover the three.
const FunctionList kNetFirstFunctions{kNetFirstRows};
const FunctionList kPersistTable{kPersistRows};
const FunctionList kNetLaterFunctions{kNetLaterRows};
const FunctionList kVrTable{kVrRows};
const FunctionList kBodyTable{kBodyRows};
// A bare ApiFunction and not a list, so code that walks FunctionLists has to treat it on its own.
// Its name also occurs in kBodyRows, where another body answers it; the two are told apart by the
// table they are placed in.
const ApiFunction kNetMorphsFunction{"morphs", Neutral::EmptyTable, &Closure<api::NetMorphs>};

// The lists from here to the plugins one are named as functions and not as tables. Names placed in
// one Lua table share a single namespace, so a new row shouldn't repeat a name from a sibling
// list: the later assignment would replace the earlier one.
const FunctionList kSliceStatsFunction{kSliceStatsRows};
const FunctionList kDebrisFunction{kDebrisRows};
const FunctionList kPlayerMotionMatchFunction{kPlayerMotionMatchRows};
const FunctionList kWorldFunctions{kWorldRows};
const FunctionList kTimeFunctions{kTimeRows};
const FunctionList kFlowFunctions{kFlowRows};
const FunctionList kSaveFunctions{kSaveRows};
const FunctionList kSettingsFunctions{kSettingsRows};
const FunctionList kPopulationFunctions{kPopulationRows};
const FunctionList kPluginsFunction{kPluginsRows};

// Neutrals chosen for what a waiting script does with them: arrived is true while moving is false,
// so a loop that runs until the entity has arrived ends when the answer is neutral. scale is a
// zero vector and not (1, 1, 1), so don't copy it to another entity without checking valid first.
const MemberList kEntityMembers{kEntityRows};
const MemberList kEntityCuttingMembers{kEntityCuttingRows};
const MemberList kEntityKnifeMembers{kEntityKnifeRows};
const MemberList kEntityDestructionMembers{kEntityDestructionRows};
const MemberList kEntityCharacterMembers{kEntityCharacterRows};
// Shares the name look_at with kEntityMembers, so moving this list to before or after the other
// can change which body a script reaches.
const MemberList kEntityMotionMembers{kEntityMotionRows};
const MemberList kEntityTextureMembers{kEntityTextureRows};
const MemberList kEntitySpeechMembers{kEntitySpeechRows};

// Kept apart from the member lists because Lua looks these names up in the metatable itself for ==
// and tostring, not through a script's e.name.
const FunctionList kEntityMetamethods{kEntityMetamethodRows};

const MemberList kKnifeCutMembers{kKnifeCutRows};
const MemberList kSoundHandleMembers{kSoundHandleRows};
// Separate from the methods because a component is read and written in the value, v.x = 3, while a
// method is looked up and then called. The tags 0, 1 and 2 pick the component in the one getter
// and setter that the three share.
const MemberList kVec3Fields{kVec3FieldRows};
const MemberList kVec3Methods{kVec3MethodRows};
// A FunctionList like the entity's, though its functions take no host: rows of both kinds fit the
// same third field.
const FunctionList kVec3Metamethods{kVec3MetamethodRows};

} // namespace kx
