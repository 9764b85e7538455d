# Target helpers shared by every library, program and test of the tree.
#
#   ridod_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   ridod_program(<name> SOURCES ... [DEPS ...])
#   ridod_test(<name> SOURCES ... [DEPS ...] LABELS ... [TIMEOUT s] [SHARDS n] [STANDALONE])
#
# Every target gets the same warnings and a precompiled header of the
# standard headers; a target whose compile sees Asio or the JSON records
# (through what it links) gets one that holds them too, and a test one
# that holds GoogleTest (see ridod_use_pch).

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

# Optimised builds put each function and datum in a section of its own, so
# that the linker drops what nothing reaches and, with lld, keeps the
# start-up, hot and cold code the compiler marks in runs of their own: a
# process maps the pages of its binary it touches, and at start those are
# spread over most of the program's code.
option(RIDOD_GC_SECTIONS "Link optimised programs without unreached sections, start-up and cold code apart" ON)
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-ffunction-sections;-fdata-sections>")
if(RIDOD_GC_SECTIONS)
  add_link_options("$<$<NOT:$<CONFIG:Debug>>:-Wl,--gc-sections>")
  if(RIDOD_LINKER_ACCEPTS_LLD)
    add_link_options("$<$<NOT:$<CONFIG:Debug>>:-Wl,-z,keep-text-section-prefix>")
  endif()
endif()

set(RIDOD_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <span>
  <string> <string_view> <system_error> <unordered_map> <utility>
  <variant> <vector>
  # Next in the traces' parse time, each in a hundred units or more (or
  # costly in fewer).
  <any> <condition_variable> <coroutine> <deque> <fstream> <future>
  <random> <set> <stop_token> <thread> <unordered_set>)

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

# The heavy headers, parsed once per build instead of once per unit: the
# sanitizer build's traces (docs/build-times.md) showed every test unit
# parsing GoogleTest, and most units Asio and the JSON record templates,
# each on its own (with the templates the headers instantiate). A
# precompiled header must see the same macros as the units that use it,
# and Asio's come with `ridod_asio`; a unit may also only see the headers
# of what it links. So a target gets the Asio or JSON headers in its
# precompiled header only when what it compiles against (its links and
# theirs, as far as they pass on their headers) holds `ridod_asio` or
# `ridod_json`, and the test header only in tests, which all link
# GoogleTest.
set(RIDOD_PCH_TEST_HEADERS <gtest/gtest.h> <sstream>)
set(RIDOD_PCH_ASIO_HEADERS
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp>
  <asio/post.hpp> <asio/steady_timer.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp>)
set(RIDOD_PCH_JSON_HEADERS <core/json/json.hpp>)

# Sets out to whether the compile of target sees library's headers:
# its own links and, from there, what each passes on to its users.
function(ridod_compiles_against target library out)
  get_target_property(pending ${target} LINK_LIBRARIES)
  set(seen "")
  set(found OFF)
  while(pending)
    list(POP_FRONT pending item)
    if(NOT item OR item MATCHES "^\\$<" OR NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item STREQUAL library)
      set(found ON)
      break()
    endif()
    get_target_property(passed ${item} INTERFACE_LINK_LIBRARIES)
    if(passed)
      list(APPEND pending ${passed})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The owners of those headers: one per kind (library, program, test) and
# set of heavy headers, each made once and only when a target uses it.
# They are made here, in the top folder, so that no folder's own settings
# reach a header that other folders' targets use.
foreach(kind library program test)
  if(kind STREQUAL "test" AND NOT RIDOD_BUILD_TESTS)
    continue()
  endif()
  foreach(flavour "" _json _asio_json)
    set(owner ridod_pch_${kind}${flavour})
    if(TARGET ${owner})
      continue()
    endif()
    # An object library, never a program, even for programs' code: a
    # program would be linked, and with its libraries, before any unit
    # could use its header. Programs' code is -fPIE, as the header records.
    add_library(${owner} OBJECT EXCLUDE_FROM_ALL "${RIDOD_PCH_SOURCE}")
    if(NOT kind STREQUAL "library")
      set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${owner} PRIVATE -fPIE)
    endif()
    ridod_apply_compile_options(${owner})
    set(headers ${RIDOD_PCH_HEADERS})
    if(kind STREQUAL "test")
      list(APPEND headers ${RIDOD_PCH_TEST_HEADERS})
      # Resolved when the build is generated, after find_package(GTest).
      target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
    endif()
    if(flavour STREQUAL "_asio_json")
      list(APPEND headers ${RIDOD_PCH_ASIO_HEADERS})
      target_link_libraries(${owner} PRIVATE ridod_asio)
    endif()
    if(flavour MATCHES "json")
      list(APPEND headers ${RIDOD_PCH_JSON_HEADERS})
      target_link_libraries(${owner} PRIVATE ridod_json)
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
  endforeach()
endforeach()

# Gives target the precompiled header of its kind with the heavy headers
# its compile sees.
function(ridod_use_pch target kind)
  ridod_compiles_against(${target} ridod_json with_json)
  ridod_compiles_against(${target} ridod_asio with_asio)
  if(with_json AND with_asio)
    set(flavour _asio_json)
  elseif(with_json)
    set(flavour _json)
  else()
    set(flavour "")
  endif()
  target_precompile_headers(${target} REUSE_FROM ridod_pch_${kind}${flavour})
endfunction()

function(ridod_apply_defaults target)
  ridod_apply_compile_options(${target})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    ridod_use_pch(${target} program)
  else()
    ridod_use_pch(${target} library)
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

# A test: GoogleTest cases registered with CTest as one entry per shard.
# A process per case cost more than most cases under the sanitizers
# (start-up of a large instrumented binary and the leak check at exit,
# about half a second each), so an entry runs its cases in one process;
# SHARDS splits a slow one so that ctest -j still spreads it over the
# cores. A failing shard's output names its failed cases (brief output:
# failures and the summary only).
#
# The tests of one area (the first folder under tests/) link into one
# program: some two hundred programs each linking two dozen instrumented
# static libraries spent a fifth of the sanitizer build in their links
# (docs/build-times.md). `<name>` is an OBJECT library of the test's
# sources (its unity batches as before), so target_compile_definitions,
# add_dependencies and target_link_libraries on it work as on a program;
# its entry runs the area's program with a --gtest_filter naming the
# suites its sources define, read from them here. A test joins the first
# program of its area that shares no source and no suite name with it, or
# opens the next one (`ridod_tests_<area>_2` ...). A test stays a program
# of its own (named `<name>`) when its sources define main(), no suite is
# found in them, or STANDALONE says so. In an area's program `<name>` is
# no program, so $<TARGET_FILE:<name>> fails: a wrapper that runs the
# test's cases its own way takes the command from the target's
# RIDOD_TEST_COMMAND. A test that starts itself again does it through
# /proc/self/exe, which is the area's program.
set(RIDOD_TEST_GROUP_PREFIX "ridod_tests_")

# Every entry runs its cases shuffled, so that a case that leans on what an
# earlier one left in the process fails where it is written rather than when
# the cases are next regrouped. The seed is fixed, not drawn anew for each
# run: a red run keeps a change from landing, and with a drawn seed an
# order fault already in the tree would turn up in the run of whichever
# change came next. The order still changes whenever an entry's cases
# change, which is when a new fault can come in; a new seed here, or 0 (a
# seed from the clock) for a run by hand, tries other orders. Shuffled
# programs print the seed (tests/support/shuffle_seed_note.cpp), and
#   <program> --gtest_filter=<the entry's> --gtest_shuffle --gtest_random_seed=<seed>
# replays an entry's order. The seed goes in as arguments, which the
# entries' later ENVIRONMENT settings cannot replace.
set(RIDOD_TEST_SHUFFLE_SEED 52127 CACHE STRING "The seed of the shuffled order of each test entry's cases (0: from the clock)")
set(RIDOD_TEST_SHUFFLE --gtest_shuffle "--gtest_random_seed=${RIDOD_TEST_SHUFFLE_SEED}")

# The suite names the given sources define (TEST, TEST_F, TEST_P, TYPED_TEST,
# TYPED_TEST_P), with files they include by a relative quoted path; empty
# when one of them cannot be read. main_out is set when one defines main().
function(ridod_test_suites suites_out main_out)
  set(suites "")
  set(has_main OFF)
  set(readable ON)
  set(pending "")
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND pending "${path}")
  endforeach()
  set(seen "")
  set(scanned "")
  while(pending)
    list(POP_FRONT pending path)
    if(path IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${path}")
    if(NOT EXISTS "${path}")
      set(readable OFF)
      continue()
    endif()
    list(APPEND scanned "${path}")
    file(READ "${path}" text)
    if(text MATCHES "(^|[^A-Za-z0-9_])int[ \t\n]+main[ \t\n]*\\(")
      set(has_main ON)
    endif()
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t\n]*\\([ \t\n]*[A-Za-z_][A-Za-z0-9_]*[ \t\n]*," found "${text}")
    foreach(use IN LISTS found)
      string(REGEX REPLACE ".*\\([ \t\n]*([A-Za-z_][A-Za-z0-9_]*).*" "\\1" suite "${use}")
      list(APPEND suites "${suite}")
    endforeach()
    cmake_path(GET path PARENT_PATH folder)
    string(REGEX MATCHALL "#[ \t]*include[ \t]*\"[^\"]+\"" includes "${text}")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE ".*\"([^\"]+)\"" "\\1" included "${include}")
      cmake_path(ABSOLUTE_PATH included BASE_DIRECTORY "${folder}" NORMALIZE OUTPUT_VARIABLE included_path)
      if(EXISTS "${included_path}")
        list(APPEND pending "${included_path}")
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES suites)
  # A suite added to a source must reach the filter: CMake runs again when
  # one of them changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${scanned})
  if(NOT readable)
    set(suites "")
  endif()
  set(${suites_out} "${suites}" PARENT_SCOPE)
  set(${main_out} ${has_main} PARENT_SCOPE)
endfunction()

function(ridod_test name)
  cmake_parse_arguments(ARG "STANDALONE" "TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  set(program ${name})
  set(filter "")
  if(NOT ARG_STANDALONE)
    ridod_test_suites(suites has_main ${ARG_SOURCES})
  endif()
  if(ARG_STANDALONE OR has_main OR NOT suites)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ridod_test_shuffle_note)
  else()
    add_library(${name} OBJECT ${ARG_SOURCES})
    # The area: the first folder under tests/ (or under the source root).
    file(RELATIVE_PATH area "${RIDOD_SOURCE_ROOT}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
    if(area MATCHES "^\\.\\.")
      file(RELATIVE_PATH area "${RIDOD_SOURCE_ROOT}" "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    string(REGEX REPLACE "/.*" "" area "${area}")
    string(MAKE_C_IDENTIFIER "${area}" area)
    set(sources "")
    foreach(source IN LISTS ARG_SOURCES)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE path)
      list(APPEND sources "${path}")
    endforeach()
    set(index 1)
    while(TRUE)
      if(index EQUAL 1)
        set(program ${RIDOD_TEST_GROUP_PREFIX}${area})
      else()
        set(program ${RIDOD_TEST_GROUP_PREFIX}${area}_${index})
      endif()
      if(NOT TARGET ${program})
        add_executable(${program})
        target_link_libraries(${program} PRIVATE ridod_test_shuffle_note)
        set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
        set_property(GLOBAL APPEND PROPERTY RIDOD_TEST_PROGRAMS ${program})
        break()
      endif()
      get_property(taken_suites TARGET ${program} PROPERTY RIDOD_TEST_SUITES)
      get_property(taken_sources TARGET ${program} PROPERTY RIDOD_TEST_SOURCES)
      set(clash OFF)
      foreach(item IN LISTS suites)
        if(item IN_LIST taken_suites)
          set(clash ON)
        endif()
      endforeach()
      foreach(item IN LISTS sources)
        if(item IN_LIST taken_sources)
          set(clash ON)
        endif()
      endforeach()
      if(NOT clash)
        break()
      endif()
      math(EXPR index "${index} + 1")
    endwhile()
    set_property(TARGET ${program} APPEND PROPERTY RIDOD_TEST_SUITES ${suites})
    set_property(TARGET ${program} APPEND PROPERTY RIDOD_TEST_SOURCES ${sources})
    set_property(TARGET ${program} APPEND PROPERTY RIDOD_TEST_MEMBERS ${name})
    # Every case of a suite: plain, typed (Suite/0), and instantiated
    # (Prefix/Suite, Prefix/Suite/0).
    set(patterns "")
    foreach(suite IN LISTS suites)
      list(APPEND patterns "${suite}.*" "${suite}/*" "*/${suite}.*" "*/${suite}/*")
    endforeach()
    list(JOIN patterns ":" patterns)
    set(filter "--gtest_filter=${patterns}")
    # The objects and, through the OBJECT library's link interface, the
    # union of the members' libraries.
    target_link_libraries(${program} PRIVATE ${name})
  endif()
  # The command that runs the test's cases, for a wrapper that runs them
  # another way:
  #   reaped_run <wrapper> "$<GENEX_EVAL:$<TARGET_PROPERTY:<name>,RIDOD_TEST_COMMAND>>" COMMAND_EXPAND_LISTS
  set_property(TARGET ${name} PROPERTY RIDOD_TEST_COMMAND "$<TARGET_FILE:${program}>" ${filter} ${RIDOD_TEST_SHUFFLE})
  target_include_directories(${name} PRIVATE "${RIDOD_SOURCE_ROOT}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ridod_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  if(TARGET ${program} AND NOT program STREQUAL name)
    # The objects only ever go into a program: compiled as a program's
    # (-fPIE rather than -fPIC) with the tests' precompiled header, the
    # same command as a test program's own sources.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  ridod_apply_compile_options(${name})
  ridod_use_pch(${name} test)
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    if(ARG_SHARDS EQUAL 1)
      set(test_name ${name})
    else()
      set(test_name ${name}/${index})
    endif()
    # Through reaped_run: what a test that dies leaves running is stopped
    # instead of holding CTest's output pipe open.
    add_test(NAME ${test_name} COMMAND reaped_run $<TARGET_FILE:${program}> ${filter} ${RIDOD_TEST_SHUFFLE})
    set_tests_properties(${test_name} PROPERTIES
      LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "GTEST_BRIEF=1;GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index};RIDOD_TEST_NAME=${test_name}")
  endforeach()
endfunction()

# Tests that start processes under a game's program names, or look for
# them among every process of the machine, must not meet another test's
# (tests/support/own_process_view.hpp). Where the machine lets reaped_run
# give each such test a process namespace of its own, they run side by
# side; elsewhere the tests that name one lock run one at a time, as they
# would meet on it. The build finds out once, with the wrapper's own steps.
#
#   ridod_keep_processes_apart(<test>... LOCKS <lock>...)
if(NOT DEFINED CACHE{RIDOD_TEST_OWN_PROCESS_VIEW})
  try_run(own_view_runs own_view_compiles "${CMAKE_BINARY_DIR}/own-process-view-probe"
    "${RIDOD_SOURCE_ROOT}/tests/support/own_process_view_probe.cpp"
    CMAKE_FLAGS -DCMAKE_CXX_STANDARD=20
    # Unsanitized, as reaped_run is (see there).
    COMPILE_DEFINITIONS -fno-sanitize=all
    LINK_OPTIONS -fno-sanitize=all
    COMPILE_OUTPUT_VARIABLE own_view_compile_output
    RUN_OUTPUT_VARIABLE own_view_run_output)
  if(own_view_compiles AND own_view_runs EQUAL 0)
    set(own_view ON)
  else()
    set(own_view OFF)
    message(STATUS "No process namespace for a test (${own_view_run_output}): the tests that start a game's "
                   "processes take turns")
  endif()
  set(RIDOD_TEST_OWN_PROCESS_VIEW ${own_view} CACHE BOOL
      "Run the tests that start a game's processes each in a process namespace of its own")
endif()
function(ridod_keep_processes_apart)
  cmake_parse_arguments(ARG "" "" "LOCKS" ${ARGN})
  if(RIDOD_TEST_OWN_PROCESS_VIEW)
    set_property(TEST ${ARG_UNPARSED_ARGUMENTS} APPEND PROPERTY ENVIRONMENT RIDOD_TEST_PROCESS_VIEW=own)
  else()
    set_property(TEST ${ARG_UNPARSED_ARGUMENTS} APPEND PROPERTY RESOURCE_LOCK ${ARG_LOCKS})
  endif()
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
