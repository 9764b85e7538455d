// "source.json" of a frozen pending backup: exact bytes, the reading
// table, written once as a new file and read back with its cap.
#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "core/payload/block_call_args.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// The expected text is spelled out by hand instead of being built by the JSON code, so it pins the
// key order, the lack of white space, and the nulls written for a missing tree and missing steam
// times.
TEST(FrozenSource, WrittenOnceByteForByteAndReadBack) {
  TempDir dir;
  FrozenSource source;
  Tree tree;
  tree.directories = {"sub"};
  // The quote inside the file name checks escaping: the written key has to hold a backslash before
  // it, and reading has to give back the bare quote.
  tree.files["sub/a\"b.sav"] = FileDigest{3, std::string(64, 'c')};
  source.tree = {{"data", tree}, {"storage", std::nullopt}};
  ASSERT_TRUE(write_backup_source_file(dir.path(), source));
  const std::string expected = R"({"tree":{"data":{"directories":["sub"],"files":{"sub/a\"b.sav":{"bytes":3,"sha256":")" +
                               std::string(64, 'c') + R"("}}},"storage":null},"steamTimes":null,"liveAutomatic":false})";
  EXPECT_EQ(testing::read_bytes(dir / "source.json"), expected);
  auto read = read_backup_source_file(dir.path());
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*read, source);
  // Written once: a second write finds the file and fails, leaving it.
  FrozenSource other = source;
  // This source differs from the first in its flag, so an overwrite would change the bytes
  // compared below; writing the same source again would hide it.
  other.live_automatic = true;
  auto again = write_backup_source_file(dir.path(), other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SaveErrorKind::io);
  EXPECT_EQ(testing::read_bytes(dir / "source.json"), expected);
}

TEST(FrozenSource, ReadingTable) {
  struct Row {
    const char* name;
    std::string text;
    bool reads;
  };
  // The array form has fewer gaps than the object form: its flag may be left off the end, but its
  // steam times must stand there, if only as null. So "[{},null]" reads and "[{}]" does not,
  // although {"tree":{}} does.
  const Row rows[] = {
      {"no live flag", R"({"tree":{},"steamTimes":{"a.sav":5}})", true},
      {"live flag null", R"({"tree":{},"liveAutomatic":null})", false},
      {"no tree", R"({"steamTimes":null})", false},
      {"unknown key", R"({"tree":{},"extra":1})", false},
      {"repeated tree", R"({"tree":{},"tree":{}})", false},
      {"positional without the flag", R"([{},null])", true},
      {"positional without steam times", R"([{}])", false},
      {"steam time negative", R"({"tree":{},"steamTimes":{"a":-1}})", false},
      {"trailing characters", R"({"tree":{}} x)", false},
  };
  for (const auto& row : rows) EXPECT_EQ(read_frozen_source(row.text).has_value(), row.reads) << row.name;
  auto bare = read_frozen_source(R"({"tree":{}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->live_automatic);
  EXPECT_FALSE(bare->steam_times);
}

TEST(FrozenSource, UnreadableFileIsIntegrity) {
  TempDir dir;
  EXPECT_EQ(read_backup_source_file(dir.path()).error().kind, SaveErrorKind::integrity);  // missing
  write_bytes(dir / "source.json", "{\"tree\":{}" );
  EXPECT_EQ(read_backup_source_file(dir.path()).error().kind, SaveErrorKind::integrity);  // torn
  // The object alone is valid and 11 bytes long, and trailing spaces are legal in JSON, so it is
  // the size, 11 bytes above the cap, that makes this read fail.
  write_bytes(dir / "source.json", "{\"tree\":{}}" + std::string(receipt_cap, ' '));
  EXPECT_EQ(read_backup_source_file(dir.path()).error().kind, SaveErrorKind::integrity);  // over 8 MiB
}

// A child killed after the text is flushed, before it has its name: no
// "source.json" (the reader answers integrity, never a half record), and
// the next write succeeds.
TEST(FrozenSource, KilledBeforeTheNameLeavesNoHalfFile) {
  TempDir dir;
  FrozenSource source;
  source.tree = {{"saves", Tree{}}};
  source.steam_times = SteamTimes{{"slot.sav", 7}};
  const auto child = testing::run_in_child([&] { return write_backup_source_file(dir.path(), source) ? 0 : 1; },
                                           {{"RIDOD_CRASH_AT", std::string(payload::crash_backup_source_after_temp_synced)}});
  ASSERT_TRUE(child.exited);
  // A write that returned would end the child with 0 or 1. This code shows that the child stopped
  // at the named crash point, without which the checks below would prove nothing about a kill.
  ASSERT_EQ(child.code, platform::crash_exit_code);
  EXPECT_FALSE(stdfs::exists(dir / "source.json"));
  EXPECT_EQ(read_backup_source_file(dir.path()).error().kind, SaveErrorKind::integrity);
  ASSERT_TRUE(write_backup_source_file(dir.path(), source));
  auto read = read_backup_source_file(dir.path());
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*read, source);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir.path())) ++entries;
  // One entry means that "source.json" stands alone: a temporary file left by the killed child
  // must not outlive the next successful write.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace ridod::saves
