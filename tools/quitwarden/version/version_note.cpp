// Compiled into each program (not into a library, where the linker would
// leave it out): the program's four-part file version as an ELF note. The
// build passes the numbers as RIDOD_NOTE_VERSION_MAJOR, _MINOR, _PATCH and
// _BUILD.
// The owner, type and layout are those of version/version_note_format.hpp;
// this file stays free of includes from the tree so that any program can
// take it as it is.
#include <cstdint>

#if !defined(RIDOD_NOTE_VERSION_MAJOR) || !defined(RIDOD_NOTE_VERSION_MINOR) || \
    !defined(RIDOD_NOTE_VERSION_PATCH) || !defined(RIDOD_NOTE_VERSION_BUILD)
#error "the version note needs RIDOD_NOTE_VERSION_MAJOR, _MINOR, _PATCH and _BUILD"
#endif

namespace {

struct alignas(4) VersionNote {
  std::uint32_t name_size;
  std::uint32_t desc_size;
  std::uint32_t type;
  char name[8];
  std::uint16_t version[4];
};
static_assert(sizeof(VersionNote) == 28);

// Notes are 4-byte aligned; without the explicit alignment the compiler
// would raise it to 16 and note readers would reject the segment.
[[gnu::used, gnu::aligned(4), gnu::section(".note.ridod.version")]] const VersionNote ridod_version_note = {
    6,
    8,
    1,
    {'R', 'i', 'd', 'o', 'd', 0, 0, 0},
    {RIDOD_NOTE_VERSION_MAJOR, RIDOD_NOTE_VERSION_MINOR, RIDOD_NOTE_VERSION_PATCH, RIDOD_NOTE_VERSION_BUILD},
};

}  // namespace
