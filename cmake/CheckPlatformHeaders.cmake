# Fails when a source file of the program, quitwarden or the libraries
# includes a POSIX or Linux system header outside src/platform/. Every call
# into the operating system goes through the platform layer, so that its
# failures carry one kind of error and the rest of the tree can be read (and
# ported) without knowing the system.
#
# Run as: cmake -DRIDOD_SOURCE_ROOT=<tree> -P CheckPlatformHeaders.cmake
#
# The tests, benchmarks and fuzz targets are not checked: they act as the
# operating system's other side on purpose (forked children that change
# their user, FIFOs planted at checked paths, raw sockets playing a hostile
# peer), which is exactly what the platform layer must never offer the
# program.
if(NOT RIDOD_SOURCE_ROOT)
  message(FATAL_ERROR "RIDOD_SOURCE_ROOT is not set")
endif()

# Headers that only exist to reach the operating system.
set(system_headers
  "unistd\\.h" "fcntl\\.h" "dirent\\.h" "pwd\\.h" "grp\\.h" "spawn\\.h" "signal\\.h" "poll\\.h"
  "termios\\.h" "netdb\\.h" "dlfcn\\.h" "pthread\\.h" "semaphore\\.h" "sched\\.h" "syslog\\.h"
  "ifaddrs\\.h" "utmpx?\\.h" "mqueue\\.h" "aio\\.h" "ftw\\.h" "glob\\.h" "libgen\\.h" "wordexp\\.h"
  "sys/[^>]+" "netinet/[^>]+" "arpa/[^>]+" "linux/[^>]+" "net/[^>]+" "asm/[^>]+" "bits/[^>]+")
list(JOIN system_headers "|" alternatives)
set(pattern "#[ \t]*include[ \t]*<(${alternatives})>")

# Files allowed to include such a header anyway, with the reason beside
# each. Keep this empty unless there is truly no other way.
set(allowed)

file(GLOB_RECURSE sources RELATIVE "${RIDOD_SOURCE_ROOT}"
  "${RIDOD_SOURCE_ROOT}/src/*.cpp" "${RIDOD_SOURCE_ROOT}/src/*.hpp" "${RIDOD_SOURCE_ROOT}/src/*.h"
  "${RIDOD_SOURCE_ROOT}/tools/*.cpp" "${RIDOD_SOURCE_ROOT}/tools/*.hpp" "${RIDOD_SOURCE_ROOT}/tools/*.h"
  "${RIDOD_SOURCE_ROOT}/libs/*.cpp" "${RIDOD_SOURCE_ROOT}/libs/*.hpp" "${RIDOD_SOURCE_ROOT}/libs/*.h")

set(offenders)
foreach(source IN LISTS sources)
  if(source MATCHES "^src/platform/")
    continue()
  endif()
  list(FIND allowed "${source}" index)
  if(NOT index EQUAL -1)
    continue()
  endif()
  file(STRINGS "${RIDOD_SOURCE_ROOT}/${source}" hits REGEX "${pattern}")
  foreach(hit IN LISTS hits)
    string(STRIP "${hit}" hit)
    list(APPEND offenders "${source}: ${hit}")
  endforeach()
endforeach()

if(offenders)
  list(JOIN offenders "\n  " shown)
  message(FATAL_ERROR "operating-system headers outside src/platform/ (move the call into the platform layer):\n  ${shown}")
endif()
list(LENGTH sources count)
message(STATUS "no operating-system header outside src/platform/ (${count} files checked)")
