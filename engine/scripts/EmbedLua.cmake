# Writes OUT, a C++ file defining kx::BuiltInCombatScript() as the text of the Lua file IN.
file(READ ${IN} text)
string(FIND "${text}" ")kxlua\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the text )kxlua\" that closes the embedded string")
endif()
file(WRITE ${OUT}.tmp "// Made from ${IN} at build time.\n#include \"scripts/CombatScript.h\"\n\nnamespace kx {\n\nconst char* BuiltInCombatScript() {\n    return R\"kxlua(${text})kxlua\";\n}\n\n} // namespace kx\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
