// The ledger file in a temporary roaming folder: where it lives, missing,
// damaged and unreadable files, and saves that are durable and leave the
// previous ledger whole when they fail.
#include <gtest/gtest.h>

#include "commands/ledger/ledger_records.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "core/fs/quarantine.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/sync_count.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ledger {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

Ledger one_entry_ledger() {
  Ledger l;
  l.entries.push_back(make_entry("lostark", "/g", "/g/a.dat", "/g/a.dat.bak"));
  return l;
}

TEST(LedgerPath, CreatesTheRoamingFolderNeverTheFile) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", (home / "roaming").c_str());
  auto path = install_ledger_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home / "roaming" / "com.ridod.tidewell" / "install_ledger.json");
  EXPECT_TRUE(stdfs::is_directory(home / "roaming" / "com.ridod.tidewell"));
  EXPECT_FALSE(stdfs::exists(*path));
}

TEST(LedgerFile, MissingFileIsTheEmptyLedgerAndASaveWritesTheExactText) {
  TempDir dir;
  const auto path = dir / "install_ledger.json";
  for (const auto mode : {DamagedLedger::set_aside, DamagedLedger::leave}) {
    auto ledger = load_install_ledger(path, mode);
    ASSERT_TRUE(ledger) << ledger.error();
    EXPECT_TRUE(ledger->entries.empty());
  }
  ASSERT_TRUE(save_install_ledger(path, Ledger{}));
  EXPECT_EQ(read_bytes(path), "{\n  \"entries\": [],\n  \"created_dirs\": []\n}");
  // Only the ledger itself remains in the folder.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST(LedgerFile, DamagedFileIsSetAsideOnlyWhenAsked) {
  TempDir dir;
  const auto path = dir / "install_ledger.json";
  write_bytes(path, "{}");
  auto looked = load_install_ledger(path, DamagedLedger::leave);
  ASSERT_TRUE(looked) << looked.error();
  EXPECT_TRUE(looked->entries.empty());
  EXPECT_EQ(read_bytes(path), "{}");

  auto strict = load_ledger_file(path);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().rfind("解析记录文件失败: ", 0), 0u) << strict.error();
  EXPECT_EQ(read_bytes(path), "{}");

  auto reset = load_install_ledger(path, DamagedLedger::set_aside);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_FALSE(stdfs::exists(path));
  auto copies = fs::list_quarantined_copies(path);
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ(read_bytes(copies->front().path), "{}");
}

TEST(LedgerFile, AnUnreadableFileIsAFailureAndIsKept) {
  TempDir dir;
  const auto path = dir / "install_ledger.json";
  ASSERT_TRUE(save_install_ledger(path, one_entry_ledger()));
  const auto before = read_bytes(path);
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::open_read, path, 32);
  auto ledger = load_install_ledger(path, DamagedLedger::set_aside);
  ASSERT_FALSE(ledger);
  EXPECT_NE(ledger.error().find("(os error 32)"), std::string::npos) << ledger.error();
  EXPECT_EQ(read_bytes(path), before);
}

// The strict reader takes for empty only a ledger that is not there: one
// whose metadata or bytes cannot be read is a failure, so that no caller
// saves an empty ledger over the records of every other root and game.
TEST(LedgerFile, TheStrictReaderFailsOnALedgerItCannotLookAt) {
  TempDir dir;
  const auto path = dir / "install_ledger.json";
  EXPECT_TRUE(load_ledger_file(path)->entries.empty()) << "not there: the empty ledger";
  ASSERT_TRUE(save_install_ledger(path, one_entry_ledger()));
  for (const auto op : {platform::FsOp::metadata, platform::FsOp::open_read}) {
    SCOPED_TRACE(static_cast<int>(op));
    platform::ScopedFaults faults;
    platform::arm_fault(op, path, 5);
    auto ledger = load_ledger_file(path);
    ASSERT_FALSE(ledger);
    EXPECT_NE(ledger.error().find("(os error 5)"), std::string::npos) << ledger.error();
  }
  EXPECT_EQ(load_ledger_file(path)->entries.size(), 1u);
}

// The install ledger the previous release wrote reads with both of today's
// readers, the strict one included, and its records survive the compact
// text the Aion 2 confirmation hashes.
TEST(LedgerFile, ThePreviousReleasesLedgerReadsWithBothReadersAndItsCompactText) {
  const auto path =
      std::filesystem::path(RIDOD_UPGRADE_CORPUS_DIR) / "install_ledger" / "poe-and-mods" / "data" / "install_ledger.json";
  const auto before = read_bytes(path);
  auto strict = load_ledger_file(path);
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_FALSE(strict->entries.empty());
  auto lenient = load_install_ledger(path, DamagedLedger::leave);
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(write_ledger_text(*lenient), write_ledger_text(*strict));
  auto compact = parse_ledger_text(write_install_ledger_compact(*strict));
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(write_ledger_text(*compact), write_ledger_text(*strict));
  EXPECT_EQ(read_bytes(path), before);
}

TEST(LedgerFile, EverySaveIsFlushedAndAFailedOneKeepsThePreviousLedger) {
  TempDir dir;
  const auto path = dir / "install_ledger.json";
  const auto flushes = platform::flush_call_count();
  ASSERT_TRUE(save_install_ledger(path, one_entry_ledger()));
  // The file before its move and the folder after it.
  EXPECT_GE(platform::flush_call_count() - flushes, 2u);
  const auto before = read_bytes(path);

  Ledger bigger = one_entry_ledger();
  bigger.entries.push_back(make_entry("lostark", "/g", "/g/b.dat", std::nullopt));
  {
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::rename, path, 5);
    auto saved = save_install_ledger(path, bigger);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("写入记录文件失败: ", 0), 0u) << saved.error();
  }
  EXPECT_EQ(read_bytes(path), before);
  ASSERT_TRUE(save_install_ledger(path, bigger));
  auto back = load_ledger_file(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->entries.size(), 2u);
}

}  // namespace
}  // namespace ridod::ledger
