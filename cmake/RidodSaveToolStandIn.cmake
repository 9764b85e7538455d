# The stand-in save tool's archive, made at configure time from
# tests/support/save_tool (the same bytes every time), and its pinned
# facts. The maker services' stand-in serves this archive; a build for the
# local services (RIDOD_SAVE_TOOL_STAND_IN_PINS) pins it as its save tool.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(RIDOD_SAVE_TOOL_STAND_IN_DIR "${CMAKE_SOURCE_DIR}/tests/support/save_tool")
set(RIDOD_SAVE_TOOL_STAND_IN_EXE "${RIDOD_SAVE_TOOL_STAND_IN_DIR}/ludusavi_stand_in.py")
set(RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE "${CMAKE_BINARY_DIR}/save_tool_stand_in/ludusavi-v0.31.0-win64.zip")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/save_tool_stand_in")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${RIDOD_SAVE_TOOL_STAND_IN_EXE}" "${RIDOD_SAVE_TOOL_STAND_IN_DIR}/make_archive.py")
execute_process(
  COMMAND "${Python3_EXECUTABLE}" "${RIDOD_SAVE_TOOL_STAND_IN_DIR}/make_archive.py"
          "${RIDOD_SAVE_TOOL_STAND_IN_EXE}" "${RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE}"
  RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "the stand-in save tool archive could not be made")
endif()
file(SIZE "${RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE}" RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE_SIZE)
file(SHA256 "${RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE}" RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE_SHA256)
file(SIZE "${RIDOD_SAVE_TOOL_STAND_IN_EXE}" RIDOD_SAVE_TOOL_STAND_IN_EXE_SIZE)
file(SHA256 "${RIDOD_SAVE_TOOL_STAND_IN_EXE}" RIDOD_SAVE_TOOL_STAND_IN_EXE_SHA256)

option(RIDOD_SAVE_TOOL_STAND_IN_PINS "Pin the stand-in save tool (builds for the local services)" OFF)
if(RIDOD_SAVE_TOOL_STAND_IN_PINS)
  set(RIDOD_SAVE_TOOL_ARCHIVE_SIZE "${RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE_SIZE}" CACHE STRING "" FORCE)
  set(RIDOD_SAVE_TOOL_ARCHIVE_SHA256 "${RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE_SHA256}" CACHE STRING "" FORCE)
  set(RIDOD_SAVE_TOOL_EXE_SIZE "${RIDOD_SAVE_TOOL_STAND_IN_EXE_SIZE}" CACHE STRING "" FORCE)
  set(RIDOD_SAVE_TOOL_EXE_SHA256 "${RIDOD_SAVE_TOOL_STAND_IN_EXE_SHA256}" CACHE STRING "" FORCE)
endif()
