# Target helpers shared by every library, program and test of the tree.
#
#   ridod_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   ridod_program(<name> SOURCES ... [DEPS ...])
#   ridod_test(<name> SOURCES ... [DEPS ...] LABELS ...)
#
# Every target gets the same warnings and the same precompiled standard
# headers; heavy third-party headers (JSON, Asio) never go into the shared
# precompiled header so that a change to them stays local.

set(RIDOD_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")

set(RIDOD_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <span>
  <string> <string_view> <system_error> <unordered_map> <utility>
  <variant> <vector>)

function(ridod_apply_compile_options target)
  # -pthread everywhere: some system libraries ask for it (it defines
  # _REENTRANT), and the shared precompiled header must see the same macros.
  target_compile_options(${target} PRIVATE -pthread
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>)
  # GCC 12 at -O2 pairs Asio's coroutine frame allocation (aligned_alloc)
  # with the frame's sized operator delete and warns of a mismatch that is
  # not there: Asio frees those frames with free().
  # Its -O2 bounds checks also misread the small-string buffer of a moved
  # std::string in `std::string(a) + "b"`; debug builds keep the checks.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds -Wno-stringop-overflow>)
  endif()
  if(RIDOD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Two precompiled headers for the whole tree, one for libraries and one for
# programs (position-independent code and executables differ in a setting
# the header records): a debug one is some 80 MB, and one per target filled
# gigabytes of disk. Every target is compiled with the same warnings and
# code-generation options, so they all can share them; -Winvalid-pch with
# -Werror stops the build if one ever cannot.
set(RIDOD_PCH_SOURCE "${CMAKE_BINARY_DIR}/ridod_pch.cpp")
if(NOT EXISTS "${RIDOD_PCH_SOURCE}")
  file(WRITE "${RIDOD_PCH_SOURCE}" "// Owner of a shared precompiled header.\nint main() { return 0; }\n")
endif()
add_library(ridod_pch_library OBJECT "${RIDOD_PCH_SOURCE}")
add_executable(ridod_pch_program EXCLUDE_FROM_ALL "${RIDOD_PCH_SOURCE}")
foreach(owner ridod_pch_library ridod_pch_program)
  ridod_apply_compile_options(${owner})
  target_precompile_headers(${owner} PRIVATE ${RIDOD_PCH_HEADERS})
endforeach()

function(ridod_apply_defaults target)
  ridod_apply_compile_options(${target})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM ridod_pch_program)
  else()
    target_precompile_headers(${target} REUSE_FROM ridod_pch_library)
  endif()
endfunction()

function(ridod_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${RIDOD_SOURCE_ROOT}/src" "${RIDOD_SOURCE_ROOT}/libs" "${RIDOD_SOURCE_ROOT}/tools")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  ridod_apply_defaults(${name})
endfunction()

function(ridod_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  ridod_apply_defaults(${name})
endfunction()

# A test program: one GoogleTest binary whose cases are registered with
# CTest one by one, so ctest -j spreads them over the cores and the
# summary names each case.
function(ridod_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${RIDOD_SOURCE_ROOT}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ridod_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  ridod_apply_defaults(${name})
  # The discovery script of this CMake splits list arguments, so several
  # labels travel as one label joined by commas; `ctest -L` matches a
  # regular expression inside a label, so each name still selects the test.
  string(REPLACE ";" "," labels "${ARG_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
