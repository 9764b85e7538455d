# Writes INPUT as a C++ string constant `ridod::shell::bridge_script` into OUTPUT.
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}" "// Generated from bridge.js; do not edit.\n#include <string_view>\nnamespace ridod::shell {\nnamespace {\nconstexpr char bridge_bytes[] = {${bytes} 0};\n}\nextern const std::string_view bridge_script{bridge_bytes, sizeof(bridge_bytes) - 1};\n}\n")
