// A restore across disks of a save folder that holds sparse files: the
// copy that stands in for the move keeps the holes where the game's disk
// keeps holes, and counts every file's whole size against the room there
// where it does not. Both disks are real: tmpfs volumes mounted in a child
// with mounts of its own, small enough that a dense copy cannot fit.
#include "saves/store/save_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/free_space.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A file of `size` bytes holding `data` at each of `offsets` and holes
// (never written) everywhere else; false when it cannot be made.
bool write_sparse(const stdfs::path& path, std::uint64_t size, const std::vector<std::uint64_t>& offsets,
                  const std::string& data) {
  stdfs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const std::uint64_t at : offsets) {
    written = written && ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)) ==
                             static_cast<ssize_t>(data.size());
  }
  return ::close(fd) == 0 && written;
}

// The room a file takes on its volume, and its size.
std::pair<std::uint64_t, std::uint64_t> room_and_size(const stdfs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {UINT64_MAX, 0};
  return {static_cast<std::uint64_t>(info.st_blocks) * 512, static_cast<std::uint64_t>(info.st_size)};
}

std::string read_at(const stdfs::path& path, std::uint64_t at, std::size_t count) {
  std::string out(count, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<none>";
  const ssize_t got = ::pread(fd, out.data(), count, static_cast<off_t>(at));
  ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

// A save folder on one tmpfs (room enough for anything) adopted onto a
// game's folder on a second, 64 MiB tmpfs: a 200 MiB file that holds
// 24 KiB of data, a file whose hole runs to its end, and a small dense
// file whose zeros were written (data, not a hole). The copy succeeds,
// the sparse files take about what their data takes, read back the same
// bytes at their data and zeros between, and keep their sizes; the
// written zeros stay written. Without the holes kept the copy fills the
// 64 MiB disk and fails.
TEST(AdoptTrees, AcrossDisksASparseFileKeepsItsHoles) {
  enum Ending : int { kept = 0, copy_failed = 1, wrong = 2, no_mount = 3 };
  TempDir dir;
  const auto child = ridod::testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return static_cast<int>(no_mount);
    const stdfs::path from = dir / "unpacked disk";
    const stdfs::path game = dir / "游戏 disk";
    stdfs::create_directories(from);
    stdfs::create_directories(game);
    if (::mount("tmpfs", from.c_str(), "tmpfs", 0, "size=512m") != 0) return static_cast<int>(no_mount);
    if (::mount("tmpfs", game.c_str(), "tmpfs", 0, "size=64m") != 0) return static_cast<int>(no_mount);
    const std::string block(8192, 'S');
    const stdfs::path saves = from / "unpacked" / "saves";
    if (!write_sparse(saves / "k" / "sparse.sav", 200 * mib, {0, 100 * mib, 200 * mib - 8192}, block) ||
        !write_sparse(saves / "k" / "tail hole.sav", 10 * mib, {0}, block) ||
        !write_sparse(saves / "zeros.sav", 4 * mib, {0}, std::string(4 * mib, '\0')))
      return static_cast<int>(wrong);
    const auto trees = collect_save_root_trees({{"saves", saves}});
    if (!trees) return static_cast<int>(wrong);
    const auto adopted = adopt_save_root_trees(*trees, from / "unpacked", game / "replacement");
    if (!adopted) {
      std::fprintf(stderr, "adopt failed: %s\n", adopted.error().detail.c_str());
      return static_cast<int>(copy_failed);
    }
    const stdfs::path copied = game / "replacement" / "saves";
    const auto [sparse_room, sparse_size] = room_and_size(copied / "k" / "sparse.sav");
    const auto [tail_room, tail_size] = room_and_size(copied / "k" / "tail hole.sav");
    const auto [zeros_room, zeros_size] = room_and_size(copied / "zeros.sav");
    std::fprintf(stderr, "rooms %llu %llu %llu\n", static_cast<unsigned long long>(sparse_room),
                 static_cast<unsigned long long>(tail_room), static_cast<unsigned long long>(zeros_room));
    const bool holes_kept = sparse_size == 200 * mib && sparse_room <= mib && tail_size == 10 * mib &&
                            tail_room <= mib && zeros_size == 4 * mib && zeros_room >= 4 * mib;
    const bool same_bytes = read_at(copied / "k" / "sparse.sav", 100 * mib, 8192) == block &&
                            read_at(copied / "k" / "sparse.sav", 200 * mib - 8192, 8192) == block &&
                            read_at(copied / "k" / "sparse.sav", 50 * mib, 4) == std::string(4, '\0') &&
                            read_at(copied / "k" / "tail hole.sav", 10 * mib - 4, 4) == std::string(4, '\0');
    (void)::umount2(game.c_str(), MNT_DETACH);
    (void)::umount2(from.c_str(), MNT_DETACH);
    return static_cast<int>(holes_kept && same_bytes ? kept : wrong);
  });
  ASSERT_TRUE(child.exited) << "signal " << child.signal;
  if (child.code == no_mount) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(child.code, kept);
}

// Whether the drive of `folder` keeps a hole, as the test itself finds
// out: a file with one byte after a 1 MiB hole, and the room it takes.
bool drive_keeps_holes(const stdfs::path& folder) {
  const stdfs::path probe = folder / "hole probe";
  if (!write_sparse(probe, mib + 1, {mib}, "x")) return false;
  const bool kept = room_and_size(probe).first < mib / 2;
  stdfs::remove(probe);
  return kept;
}

// On a small drive (the NTFS and exFAT volumes the drive script mounts):
// a sparse file larger than all the drive's room, whose data would fit
// many times over, restored onto it from a tmpfs. Where the drive keeps
// holes (NTFS) the copy succeeds and keeps them; where it writes them out
// (exFAT) the whole size is counted first and the restore fails as a full
// disk before a single file is made, instead of filling the drive.
TEST(AdoptTreesOnADrive, AFileThatFitsOnlyWithItsHolesIsCopiedWithThemOrRefusedBeforeAByte) {
  enum Ending : int { copied_sparse = 0, refused_full = 1, wrong = 2, no_mount = 3 };
  TempDir dir;
  const auto room = platform::available_space(dir.path());
  ASSERT_TRUE(room);
  if (*room > 4096 * mib) GTEST_SKIP() << "the drive has more room than a test fills; the drive script runs this";
  const bool keeps_holes = drive_keeps_holes(dir.path());
  const auto child = ridod::testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return static_cast<int>(no_mount);
    const stdfs::path from = dir / "source disk";
    stdfs::create_directories(from);
    if (::mount("tmpfs", from.c_str(), "tmpfs", 0, "size=64m") != 0) return static_cast<int>(no_mount);
    const std::string block(8192, 'S');
    const stdfs::path saves = from / "unpacked" / "saves";
    const std::uint64_t size = *room + 256 * mib;
    if (!write_sparse(saves / "k" / "big.sav", size, {0, size - 8192}, block) ||
        !write_sparse(saves / "note.txt", 4, {0}, "note"))
      return static_cast<int>(wrong);
    const auto trees = collect_save_root_trees({{"saves", saves}});
    if (!trees) return static_cast<int>(wrong);
    const auto adopted = adopt_save_root_trees(*trees, from / "unpacked", dir / "replacement");
    int ending = wrong;
    if (adopted) {
      const auto [taken, copied_size] = room_and_size(dir / "replacement" / "saves" / "k" / "big.sav");
      if (copied_size == size && taken < 64 * mib) ending = copied_sparse;
      std::fprintf(stderr, "copied: %llu bytes take %llu\n", static_cast<unsigned long long>(copied_size),
                   static_cast<unsigned long long>(taken));
    } else {
      std::size_t files = 0;
      for (const auto& entry : stdfs::recursive_directory_iterator(dir / "replacement"))
        if (!entry.is_directory()) ++files;
      const auto code = adopted.error().io ? adopted.error().io->os_code() : std::nullopt;
      if (code == win_error::disk_full && files == 0) ending = refused_full;
      std::fprintf(stderr, "refused: %s, %zu files made\n", adopted.error().detail.c_str(), files);
    }
    (void)::umount2(from.c_str(), MNT_DETACH);
    return ending;
  });
  ASSERT_TRUE(child.exited) << "signal " << child.signal;
  if (child.code == no_mount) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(child.code, keeps_holes ? copied_sparse : refused_full) << (keeps_holes ? "holes kept" : "holes written out");
}

}  // namespace
}  // namespace ridod::saves
