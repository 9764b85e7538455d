// The failure texts and the guarded file access: every prefix and plain
// text byte for byte, the relative path rule as a table, links on the way,
// a FIFO, the read cap at its edge, create-new writes, the streamed reads
// that digest as they read, and the work a write runs while it flushes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

#include "commands/poe_localization/guarded_files.hpp"
#include "commands/poe_localization/localization_errors.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_localization {
namespace {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

// Pins the exact message texts, then drives the guarded reads and writes against real files,
// folders, links and FIFOs. Path refusals are tried twice, once on the relative text alone and
// once on symbolic links that exist on disk. The plain capped read then serves as the reference:
// the two streamed reads must agree with it on bytes, digest, size and refusal text. Writes are
// checked by reading the target back, also after a second write has been refused. Tests that touch
// the disk create their own temporary folder, so no state passes from one test to another.
TEST(LocalizationErrors, EveryKindHasItsExactPrefixAndOneSpace) {
  const std::vector<std::pair<K, std::string>> table = {
      {K::languages_unsupported, "语言表结构不支持:"},
      {K::operation_in_progress, "汉化操作进行中:"},
      {K::compression_unsupported, "游戏压缩格式不支持:"},
      {K::write_verification_failed, "汉化写入校验失败:"},
      {K::restore_required, "旧汉化需要先还原:"},
      {K::package_incompatible, "汉化包与当前版本不兼容:"},
      {K::official_client_confirmation, "官方客户端安装需要确认:"},
      {K::plan_expired, "汉化计划已过期:"},
      {K::install_confirmation, "本次汉化安装需要确认:"},
      {K::insufficient_memory, "可用内存不足:"},
      {K::new_package_pending, "新版简中包未到:"},
      {K::no_compatible_previous, "没有兼容的上一版汉化:"},
  };
  for (const auto& [kind, prefix] : table) {
    EXPECT_EQ(kind_prefix(kind), prefix);
    EXPECT_EQ(kind_message_text(kind, "detail"), prefix + " detail");
    // An empty detail still leaves the separating space, so the plan_expired text becomes
    // "汉化计划已过期: " with nothing after it.
    EXPECT_EQ(kind_message_text(kind, ""), prefix + " ");
  }
  EXPECT_EQ(kind_message_text(K::plan_expired, detail::expired), "汉化计划已过期: expired");
  EXPECT_EQ(kind_message_value(K::operation_in_progress, 8), "汉化操作进行中: 8");
  // An error made from an OS code carries " (os error 2)" after its words, while the custom error
  // below is its words alone. Callers compare and show these texts, so the suffix must appear in
  // the first case and not in the second.
  EXPECT_EQ(kind_message_error(K::compression_unsupported, IoError::from_os(2, "No such file or directory")),
            "游戏压缩格式不支持: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(IoError::custom(IoErrorKind::unexpected_eof, "failed to fill whole buffer")),
            "failed to fill whole buffer");
}

TEST(GuardedFiles, RelativePathTextRules) {
  // The near misses matter here: "COM0" is not a reserved device name, and "CONSOLE" and "con_"
  // only begin with one. A rule that matched device names by prefix would refuse them. Inner
  // spaces and non-ASCII names are allowed as well.
  for (std::string_view good : {"a/b.txt", "COM0", "CONSOLE", "con_", "Data/繁體.dat", "a b/c"}) {
    EXPECT_TRUE(check_relative_path_text(good)) << good;
  }
  // The rows cover empty components, dot components, the backslash and colon, a trailing dot or
  // space, device names, and reserved punctuation. Device names count in any case and with an
  // extension behind them, so "Aux" and "lpt9.log" fail just as a bare name would.
  for (std::string_view bad : {"", "a//b", "a/", "/a", "./a", "a/../b", "a\\b", "c:a", "a/b.", "a/b ", "a/nul.txt",
                               "con.txt", "Aux", "lpt9.log", "a/<b", "a/b|c", "a/b?", "a/\"b", "a/b*"}) {
    auto checked = check_relative_path_text(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), "路径不安全") << bad;
  }
  // The explicit length of 3 keeps the NUL inside the view. Built from the bare literal, the view
  // would end after "a", which is a legal name, and the NUL would never be tested.
  EXPECT_FALSE(check_relative_path_text(std::string_view("a\0b", 3)));
}

TEST(GuardedFiles, LinksAnywhereOnTheWayAreRefusedMissingItemsAreNot) {
  testing::TempDir home;
  stdfs::create_directories(home / "real");
  stdfs::create_directory_symlink(home / "real", home / "link");
  testing::write_bytes(home / "real" / "f.txt", "x");
  // The link is tried as a parent of an existing file, as a parent of a path that does not exist
  // yet, and as the last component itself. The second path shows that a missing tail does not end
  // the search before the link is found.
  for (const auto& path : {home / "link" / "f.txt", home / "link" / "not-yet" / "f.txt", home / "link"}) {
    auto checked = reject_reparse_points_in_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), "路径含 reparse point");
  }
  // Components that do not exist are no refusal. A write into new folders, such as
  // "deep/er/file.bin" further down, depends on that.
  EXPECT_TRUE(reject_reparse_points_in_path(home / "fresh" / "tree" / "file.bin"));
  auto joined = join_checked_under_root(home / "link", "f.txt");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "路径含 reparse point");
  auto read = read_file_capped_no_reparse(home / "link" / "f.txt", 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "路径含 reparse point");
  auto canonical = canonicalize_no_reparse(home / "link");
  ASSERT_FALSE(canonical);
  EXPECT_EQ(canonical.error(), "路径含 reparse point");
  auto written = write_file_no_reparse_synced(home / "link" / "new.txt", Bytes{1});
  ASSERT_FALSE(written);
  // The check looks in the real folder, because that is where a write that followed the link would
  // have landed.
  EXPECT_FALSE(stdfs::exists(home / "real" / "new.txt"));
}

TEST(GuardedFiles, CapIsExactFoldersAndFifosAreNotFiles) {
  testing::TempDir home;
  testing::write_bytes(home / "ten", "0123456789");
  auto exact = read_file_capped_no_reparse(home / "ten", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 10u);
  // Ten bytes against a cap of 9 and a folder under a generous cap give one and the same text, so
  // a caller cannot tell the two apart by the message.
  for (const auto& [path, cap] : std::vector<std::pair<stdfs::path, std::uint64_t>>{{home / "ten", 9}, {home.path(), 100}}) {
    auto read = read_file_capped_no_reparse(path, cap);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "文件超过上限或不是普通文件");
  }
  // Opening a FIFO for reading normally blocks until a writer appears. The read therefore runs
  // through the deadline helper, so that a blocking open shows up as a failure of this test and
  // not as a hung run.
  testing::PlantedFifo fifo(home / "fifo");
  auto read = fifo.call_before_deadline("capped read", [&] { return read_file_capped_no_reparse(home / "fifo", 100); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "文件超过上限或不是普通文件");
  auto missing = read_file_capped_no_reparse(home / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(GuardedFiles, WritesCreateNewFilesAndNeverTruncate) {
  testing::TempDir home;
  const auto target = home / "deep" / "er" / "file.bin";
  ASSERT_TRUE(write_file_no_reparse_synced(target, Bytes{1, 2, 3}));
  EXPECT_EQ(testing::read_bytes(target), std::string("\x01\x02\x03", 3));
  auto again = write_file_no_reparse_synced(target, Bytes{9});
  ASSERT_FALSE(again);
  // The words are the POSIX ones, but 80 is the Windows code for an existing file. A text built
  // from the raw Linux errno, 17, would not match.
  EXPECT_EQ(again.error(), "File exists (os error 80)");
  EXPECT_EQ(testing::read_bytes(target), std::string("\x01\x02\x03", 3));
}

// The streamed reads give what the plain read gives: the same bytes and
// the digest of exactly those bytes, at every size around their block of
// one MiB, and the same refusals (the cap at its edge, a folder, a FIFO, a
// link on the way).
TEST(GuardedFiles, StreamedReadsGiveThePlainReadsBytesAndTheirDigest) {
  testing::TempDir home;
  constexpr std::size_t mib = 1u << 20;
  // Around the block of one MiB these sizes give no data, a single byte, a block one byte short,
  // exactly one block, one byte into a second block, and three full blocks with a tail of 5 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 3 * mib + 5}) {
    std::string content(size, '\0');
    // The pattern repeats every 251 bytes, and one MiB leaves a remainder of 149 when divided by
    // 251. Neighbouring blocks therefore start at different points of the pattern, and a block
    // that is repeated, skipped or swapped changes the bytes and the digest.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) % 251);
    const auto file = home / ("f" + std::to_string(size));
    testing::write_bytes(file, content);
    auto plain = read_file_capped_no_reparse(file, size);
    ASSERT_TRUE(plain) << size;
    const auto expected = localization_sha256_hex(*plain);
    auto digested = read_file_capped_digested_no_reparse(file, size);
    ASSERT_TRUE(digested) << size;
    EXPECT_EQ(digested->bytes, *plain) << size;
    EXPECT_EQ(digested->sha256, expected) << size;
    auto digest = digest_file_capped_no_reparse(file, size);
    ASSERT_TRUE(digest) << size;
    EXPECT_EQ(digest->size, size);
    EXPECT_EQ(digest->sha256, expected) << size;
    // An empty file has no smaller cap to try: size - 1 would wrap round to the largest unsigned
    // value and the read would succeed.
    if (size == 0) continue;
    auto over = read_file_capped_digested_no_reparse(file, size - 1);
    ASSERT_FALSE(over) << size;
    EXPECT_EQ(over.error(), "文件超过上限或不是普通文件");
    auto over_digest = digest_file_capped_no_reparse(file, size - 1);
    ASSERT_FALSE(over_digest) << size;
    EXPECT_EQ(over_digest.error(), "文件超过上限或不是普通文件");
  }
  stdfs::create_directories(home / "real");
  testing::write_bytes(home / "real" / "f.txt", "x");
  stdfs::create_directory_symlink(home / "real", home / "link");
  testing::PlantedFifo fifo(home / "fifo");
  const std::vector<std::pair<stdfs::path, std::string>> refused = {
      {home / "link" / "f.txt", "路径含 reparse point"},
      {home / "real", "文件超过上限或不是普通文件"},
      {home / "fifo", "文件超过上限或不是普通文件"},
  };
  for (const auto& refusal : refused) {
    const stdfs::path path = refusal.first;
    const std::string& text = refusal.second;
    auto digested = fifo.call_before_deadline("digested read", [&] { return read_file_capped_digested_no_reparse(path, 100); });
    ASSERT_FALSE(digested) << path;
    EXPECT_EQ(digested.error(), text) << path;
    auto digest = fifo.call_before_deadline("digest", [&] { return digest_file_capped_no_reparse(path, 100); });
    ASSERT_FALSE(digest) << path;
    EXPECT_EQ(digest.error(), text) << path;
  }
}

// What runs while a write is flushed sees the whole file already; a write
// that cannot create its file never calls it.
TEST(GuardedFiles, WorkWhileFlushingRunsOnceEveryByteIsWritten) {
  testing::TempDir home;
  const Bytes content(3u << 20, 7);
  const auto target = home / "sub" / "file.bin";
  int calls = 0;
  std::optional<FileDigest> seen;
  ASSERT_TRUE(write_file_no_reparse_synced(target, content, [&] {
    ++calls;
    auto digest = digest_file_capped_no_reparse(target, content.size());
    // A refused digest leaves seen empty, which the ASSERT after the write reports. The cap equals
    // the full content size, so a longer file would be refused and a shorter one would show in the
    // size and digest.
    if (digest) seen = *digest;
  }));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size, content.size());
  EXPECT_EQ(seen->sha256, localization_sha256_hex(content));
  // The target exists by now, so creation fails before the callback can run and the count must
  // stay at 1.
  auto again = write_file_no_reparse_synced(target, Bytes{1}, [&] { ++calls; });
  ASSERT_FALSE(again);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(testing::read_bytes(target).size(), content.size());
}

TEST(GuardedFiles, DigestOfNothing) {
  EXPECT_EQ(localization_sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ridod::poe_localization
