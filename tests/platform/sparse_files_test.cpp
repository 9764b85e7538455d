#include "platform/sparse_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::TempDir;

constexpr std::uint64_t kib = 1024;

// What a probe measured, judged: a block or a few is a hole kept; the
// hole's room, or half of it, is a hole written out.
TEST(HoleKeeping, TheRoomAProbeTookTellsWhetherItsVolumeKeepsHoles) {
  struct Row {
    std::uint64_t allocated;
    HoleKeeping judged;
  };
  const Row rows[] = {
      {0, HoleKeeping::kept},
      {4 * kib, HoleKeeping::kept},
      {64 * kib, HoleKeeping::kept},
      {hole_probe_span / 2 - 1, HoleKeeping::kept},
      {hole_probe_span / 2, HoleKeeping::not_kept},
      {hole_probe_span, HoleKeeping::not_kept},
      {hole_probe_span + 4 * kib, HoleKeeping::not_kept},
  };
  for (const Row& row : rows) EXPECT_EQ(judge_hole_keeping(row.allocated, hole_probe_span), row.judged) << row.allocated;
}

// A real sparse file: its data parts as the volume reports them, a hole
// at its end left out; a dense file is one part; the read position is at
// the start afterwards. Where the volume cannot tell holes (it answers one
// part for all), the answer still covers every byte.
TEST(HoleKeeping, DataRangesOfARealFileCoverItsDataAndSkipItsHoles) {
  TempDir dir;
  const auto path = dir / "稀疏 file.sav";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(64 * kib, 'D');
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 4096 * kib), static_cast<ssize_t>(block.size()));
    ASSERT_EQ(::ftruncate(fd, 8192 * kib), 0);
    ::close(fd);
  }
  auto file = File::open(path, OpenOptions{OpenMode::read, true});
  ASSERT_TRUE(file);
  auto ranges = list_data_ranges(*file, 8192 * kib);
  ASSERT_TRUE(ranges);
  ASSERT_FALSE(ranges->empty());
  const bool holes_told = ranges->size() > 1 || ranges->front().length < 8192 * kib;
  if (holes_told) {
    ASSERT_EQ(ranges->size(), 2u);
    EXPECT_EQ(ranges->front().offset, 0u);
    EXPECT_GE(ranges->front().length, 64 * kib);
    EXPECT_LE(ranges->back().offset, 4096 * kib);
    EXPECT_GE(ranges->back().offset + ranges->back().length, 4160 * kib);
    EXPECT_LT(ranges->back().offset + ranges->back().length, 8192 * kib);
  } else {
    EXPECT_EQ(*ranges, (std::vector<ByteRange>{{0, 8192 * kib}}));
  }
  std::array<std::byte, 4> first{};
  ASSERT_TRUE(file->read(first));
  EXPECT_EQ(first[0], std::byte{'D'});
  // A dense file and an empty one.
  ridod::testing::write_bytes(dir / "dense", std::string(10 * kib, 'x'));
  auto dense = File::open(dir / "dense", OpenOptions{OpenMode::read, true});
  ASSERT_TRUE(dense);
  EXPECT_EQ(*list_data_ranges(*dense, 10 * kib), (std::vector<ByteRange>{{0, 10 * kib}}));
  ridod::testing::write_bytes(dir / "empty", "");
  auto empty = File::open(dir / "empty", OpenOptions{OpenMode::read, true});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(list_data_ranges(*empty, 0)->empty());
}

// The probe on the machine's temporary folder and on a tmpfs agrees with
// what a file with a hole really takes there, and leaves no entry behind.
TEST(HoleKeeping, TheProbeLeavesNothingAndAgreesWithARealHole) {
  TempDir dir;
  auto opened = Dir::open(dir.path());
  ASSERT_TRUE(opened);
  const HoleKeeping probed = probe_hole_keeping(*opened);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  const auto path = dir / "hole";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(hole_probe_span)), 1);
  ::close(fd);
  auto file = File::open(path, OpenOptions{OpenMode::read, true});
  ASSERT_TRUE(file);
  EXPECT_EQ(probed, judge_hole_keeping(*allocated_bytes_of(*file), hole_probe_span));
}

}  // namespace
}  // namespace ridod::platform
