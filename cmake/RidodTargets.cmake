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

# Every program links with LLVM's lld where the compiler can use it. The
# tree links some two hundred test programs, each with dozens of static
# libraries carrying debug information (and, under the sanitizers, their
# instrumentation); measured on the sanitizer build, ld.bfd spent 11 CPU
# seconds on a large shell test and 18 on the program where lld spends 3.4
# and 5.3 (docs/build-times.md). Without lld the default linker serves.
option(RIDOD_USE_LLD "Link programs with lld when the compiler accepts -fuse-ld=lld" ON)
if(RIDOD_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" RIDOD_LINKER_ACCEPTS_LLD)
  if(RIDOD_LINKER_ACCEPTS_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "lld not found: programs link with the default linker (slower)")
  endif()
endif()

set(RIDOD_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <span>
  <string> <string_view> <system_error> <unordered_map> <utility>
  <variant> <vector>)

function(ridod_apply_compile_options target)
  # -pthread everywhere: some system libraries ask for it (it defines
  # _REENTRANT), and the shared precompiled header must see the same macros.
  # -pipe: a unity unit's assembly text can run to hundreds of megabytes
  # under the sanitizers; streamed to the assembler it never lands in /tmp.
  target_compile_options(${target} PRIVATE -pthread -pipe
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>)
  # GCC 12 at -O2 pairs Asio's coroutine frame allocation (aligned_alloc)
  # with the frame's sized operator delete and warns of a mismatch that is
  # not there: Asio frees those frames with free().
  # Its -O2 bounds checks also misread the small-string buffer of a moved
  # std::string in `std::string(a) + "b"` (as an overflow, and as an
  # over-read when the copy is a memcpy), and it reads the empty payload of
  # a `std::optional` moved into a `Result`'s variant as used uninitialized;
  # debug builds keep the checks.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-maybe-uninitialized>)
  endif()
  # In a unity build each source is an included file, and GCC then warns
  # about every coroutine frame that holds a type of an anonymous namespace,
  # which it accepts silently in a source of its own.
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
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

# Each library sees its own folder and its dependencies' folders, nothing
# else: build/include/<library>/ holds one link named by the folder's path
# (build/include/ridod_json/core/json -> src/core/json), exported PUBLIC so
# that a dependency's folder reaches its users. An include of a library
# that is not a dependency then fails to compile instead of passing
# unnoticed. Libraries that share a folder (core/json, core/http, shell)
# share its root. FOLDERS names the library's folders when they are not the
# folder of its CMakeLists.txt.
set(RIDOD_INCLUDE_ROOT "${CMAKE_BINARY_DIR}/include")

function(ridod_library_root name folder)
  file(REAL_PATH "${folder}" folder)
  foreach(top src libs tools)
    file(REAL_PATH "${RIDOD_SOURCE_ROOT}/${top}" top_dir)
    cmake_path(IS_PREFIX top_dir "${folder}" NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH include_path "${top_dir}" "${folder}")
      break()
    endif()
  endforeach()
  if(NOT include_path)
    return()
  endif()
  set(link "${RIDOD_INCLUDE_ROOT}/${name}/${include_path}")
  get_filename_component(parent "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${folder}" "${link}" SYMBOLIC)
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE "${RIDOD_INCLUDE_ROOT}/${name}")
  else()
    target_include_directories(${name} PUBLIC "${RIDOD_INCLUDE_ROOT}/${name}")
  endif()
endfunction()

# A library of headers alone (nothing to compile, nothing to link): it
# gives its users its folder's root and its dependencies.
function(ridod_header_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  ridod_library_root(${name} "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY RIDOD_LIBRARIES ${name})
  set_property(TARGET ${name} PROPERTY RIDOD_DIRECT_DEPS ${ARG_DEPS})
endfunction()

function(ridod_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(NOT ARG_FOLDERS)
    set(ARG_FOLDERS ".")
  endif()
  foreach(folder IN LISTS ARG_FOLDERS)
    ridod_library_root(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${folder}")
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # The link graph, for the check of the architecture table.
  set_property(GLOBAL APPEND PROPERTY RIDOD_LIBRARIES ${name})
  set_property(TARGET ${name} PROPERTY RIDOD_DIRECT_DEPS ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  ridod_apply_defaults(${name})
endfunction()

function(ridod_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  ridod_apply_defaults(${name})
endfunction()

# A test program: one GoogleTest binary, registered with CTest as one test
# per shard. A process per case cost more than most cases under the
# sanitizers (start-up of a large instrumented binary and the leak check at
# exit, about half a second each), so a binary runs its cases in one
# process; SHARDS splits a slow one so that ctest -j still spreads it over
# the cores. A failing shard's output names its failed cases (brief output:
# failures and the summary only).
function(ridod_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${RIDOD_SOURCE_ROOT}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ridod_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  ridod_apply_defaults(${name})
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    if(ARG_SHARDS EQUAL 1)
      set(test_name ${name})
    else()
      set(test_name ${name}/${index})
    endif()
    # Through reaped_run: what a test that dies leaves running is stopped
    # instead of holding CTest's output pipe open.
    add_test(NAME ${test_name} COMMAND reaped_run $<TARGET_FILE:${name}>)
    set_tests_properties(${test_name} PROPERTIES
      LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "GTEST_BRIEF=1;GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# The libraries a fuzz target links, and every library they link in turn,
# carry libFuzzer's coverage hooks (-fsanitize=fuzzer-no-link) and, in a
# debug build, -O1 with line tables only: the sanitizer build then compiles
# each of them once for its test programs and its fuzz targets alike, and
# the fuzzers run at the speed of an optimised build (unoptimised they ran
# 8 to 13 times fewer inputs a second). Reports still name file and line.
# Only these libraries: hooks and -O1 cost up to twice a library's compile
# time, which for every library would cost more than the separate build of
# the few the fuzz targets need did. The hooks and the optimisation change
# what a precompiled header holds, so these libraries compile without the
# shared one. In the test programs the sanitizer runtime's empty defaults
# answer the hooks.
function(ridod_hook_for_fuzzing)
  get_property(ours GLOBAL PROPERTY RIDOD_LIBRARIES)
  foreach(library IN LISTS ARGN)
    if(NOT TARGET ${library} OR NOT library IN_LIST ours)
      continue()
    endif()
    get_property(hooked TARGET ${library} PROPERTY RIDOD_FUZZ_HOOKED)
    if(hooked)
      continue()
    endif()
    set_property(TARGET ${library} PROPERTY RIDOD_FUZZ_HOOKED ON)
    get_target_property(kind ${library} TYPE)
    if(NOT kind STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link "$<$<CONFIG:Debug>:-O1;-gline-tables-only>")
      set_property(TARGET ${library} PROPERTY DISABLE_PRECOMPILE_HEADERS ON)
    endif()
    get_property(deps TARGET ${library} PROPERTY RIDOD_DIRECT_DEPS)
    ridod_hook_for_fuzzing(${deps})
  endforeach()
endfunction()
