#include "platform/sparse_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/errno_map.hpp"
#include "platform/unique_fd.hpp"

namespace ridod::platform {

IoResult<std::vector<ByteRange>> list_data_ranges(const File& file, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  const int fd = file.native_handle();
  std::uint64_t at = 0;
  while (at < size) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      // No data from here to the end: the rest is a hole.
      if (errno == ENXIO) break;
      // The volume cannot tell: all of it is data.
      if (errno == EINVAL || errno == EOPNOTSUPP) return std::vector<ByteRange>{{0, size}};
      return fail(io_error_from_errno(errno));
    }
    const auto start = static_cast<std::uint64_t>(data);
    if (start >= size) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return fail(io_error_from_errno(errno));
    const std::uint64_t end = std::min(static_cast<std::uint64_t>(hole), size);
    if (end <= start) break;
    ranges.push_back({start, end - start});
    at = end;
  }
  // The questions moved the read position: back to the start for the read.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(io_error_from_errno(errno));
  return ranges;
}

IoResult<void> set_file_length(File& file, std::uint64_t length) {
  while (::ftruncate(file.native_handle(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(io_error_from_errno(errno));
  }
  return ok;
}

IoResult<std::uint64_t> allocated_bytes_of(const File& file) {
  struct stat info {};
  if (::fstat(file.native_handle(), &info) != 0) return fail(io_error_from_errno(errno));
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

HoleKeeping judge_hole_keeping(std::uint64_t allocated, std::uint64_t hole) {
  return allocated < hole / 2 ? HoleKeeping::kept : HoleKeeping::not_kept;
}

namespace {

// The probe's byte after its hole, and the room the file then takes.
std::optional<std::uint64_t> measure_probe(int fd) {
  const char byte = 1;
  if (::pwrite(fd, &byte, 1, static_cast<off_t>(hole_probe_span)) != 1) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

}  // namespace

HoleKeeping probe_hole_keeping(const Dir& dir) {
  std::optional<std::uint64_t> allocated;
  const int unnamed = ::openat(dir.native_handle(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    UniqueFd held(unnamed);
    allocated = measure_probe(unnamed);
  } else {
    // A volume without unnamed files (a FUSE one): a named probe, made
    // only where nothing is and removed again.
    static constexpr const char* probe_name = ".ridod-hole-probe";
    const int named = ::openat(dir.native_handle(), probe_name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (named < 0) return HoleKeeping::not_kept;
    UniqueFd held(named);
    allocated = measure_probe(named);
    (void)::unlinkat(dir.native_handle(), probe_name, 0);
  }
  if (!allocated) return HoleKeeping::not_kept;
  return judge_hole_keeping(*allocated, hole_probe_span);
}

}  // namespace ridod::platform
