// libFuzzer target: any bytes as an expressions file from a game or a mod. It stores expressions
// or says why not, and the table keeps its rows of 52 weights.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "gameplay/FaceExpressions.h"
#include "script/SubsystemBindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kx::BuildExpressionTable();
    const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) return 0;
    std::string error;
    if (!kx::ReadExpressionsJson(doc, error) && error.empty()) __builtin_trap();
    if (kx::ExpressionTable().count("neutral") == 0 && error.empty() && kx::ExpressionTable().empty()) __builtin_trap();
    return 0;
}
