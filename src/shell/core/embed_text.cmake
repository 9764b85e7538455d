# Writes INPUT as a C++ string constant `ridod::shell::<NAME>` into OUTPUT.
if(NOT NAME)
  set(NAME bridge_script)
endif()
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace ridod::shell {\nnamespace {\nconstexpr char ${NAME}_bytes[] = {${bytes} 0};\n}\nextern const std::string_view ${NAME}{${NAME}_bytes, sizeof(${NAME}_bytes) - 1};\n}\n")
