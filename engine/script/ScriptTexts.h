#pragma once
// Every text a script can see from the binding layer and the host: error messages raised into
// Lua and the reasons of argument errors. Scripts and game makers match on some of these (the
// binding library's texts in particular), so they are kept word for word in this one place.

namespace kx::texts {

// Usertypes.
inline constexpr const char* kNotConstructible = "sol: cannot call this constructor (tagged as non-constructible)";
inline constexpr const char* kReadonlyProperty = "sol: cannot write to a readonly property";
inline constexpr const char* kWriteonlyProperty = "sol: cannot read from a writeonly property";
inline constexpr const char* kNoNewIndex =
    "sol: cannot set (new_index) into this object: no defined new_index operation on usertype";
inline constexpr const char* kNoMatchingCall =
    "sol: no matching function call takes this number of arguments and the specified types";
inline constexpr const char* kNilSelfProperty = "sol: 'self' argument is lua_nil (bad '.' access?)";
inline constexpr const char* kNilSelfMethod =
    "sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member "
    "variables are preceeded by the actual object with '.' syntax)";

// Argument errors: the format, then the reason of each kind of place.
inline constexpr const char* kArgumentErrorFormat = "stack index %d, expected %s, received %s: %s %s";
inline constexpr const char* kNotNumeric = "not a numeric type";
inline constexpr const char* kNotInteger =
    "not a numeric type that fits exactly an integer (number maybe has significant decimals)";
inline constexpr const char* kNotTable = "value is not a table or a userdata that can behave like one";
inline constexpr const char* kNotString = "not a string";
inline constexpr const char* kNotBoolean = "not a boolean";
inline constexpr const char* kNotCallable = "not a callable function";
inline constexpr const char* kNotUserdataOfType = "value is not a valid userdata";

// An error that carries no message.
inline constexpr const char* kUnknownException = "Unknown exception";

// The text form of an Entity whose object is gone.
inline constexpr const char* kEntityDestroyed = "Entity(destroyed)";

// camera.view("third") under the first-person lock, said once a run.
inline constexpr const char* kThirdViewLocked =
    "camera.view(\"third\"): refused, the view is locked to first person (camera.lock_view(nil) unlocks it)";

// print and its tostring.
inline constexpr const char* kTostringNotString = "'tostring' must return a string to 'print'";

// JSON conversion.
inline constexpr const char* kJsonTooManyValues =
    "too many values to convert to JSON (a table shared or nested too often; at most %d values)";

// require.
inline constexpr const char* kModuleNotFound = "module '%s' not found (in plugins or the level's scripts folder)";
inline constexpr const char* kModuleCycle = "module '%s' is required again while it loads (a require cycle)";

} // namespace kx::texts
