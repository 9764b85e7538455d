// The runtime journal: begin, commit and recovery on a real game root and
// ledger, and a transaction or a recovery killed at each named point, after
// which recovery leaves the root and the ledger's records exactly as
// before or as after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "commands/game_runtime/journal/journal.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_journal {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr std::string_view key = "gta6-runtime";

class Journal : public ::testing::Test {
protected:
  Journal() {
    write_bytes(root_ / "a.txt", "original a");
    write_bytes(root_ / "mods.txt", "PlayerMod : 1\r\n");
    ledger::Ledger l;
    l.entries.push_back(ledger::make_entry(key, root_.string(), (root_ / "a.txt").string(), std::nullopt));
    l.entries.push_back(ledger::make_entry("poe1", "/poe", "/poe/x", std::nullopt));
    EXPECT_TRUE(ledger::save_install_ledger(ledger_path_, l));
    before_ledger_ = read_bytes(ledger_path_);
  }

  std::vector<stdfs::path> touched() const {
    return {root_ / "a.txt", root_ / "b" / "c" / "new.dll", root_ / "mods.txt", root_ / "a.txt"};
  }

  // The transaction: overwrite, create, rewrite mods.txt, record, commit.
  // `stop` ends the process at one of its own steps, as a kill would.
  Result<void, RuntimeStatus> transact(std::string_view stop = {}) {
    auto journal = begin_runtime_journal(root_, ledger_path_, key, touched());
    if (!journal) return fail(std::move(journal).error());
    auto step = [&](std::string_view name) {
      if (name == stop) std::_Exit(platform::crash_exit_code);
    };
    write_bytes(root_ / "a.txt", "ours a");
    step("after-overwrite");
    write_bytes(root_ / "b" / "c" / "new.dll", "ours new");
    step("after-create");
    write_bytes(root_ / "mods.txt", "Tool : 1\r\nPlayerMod : 1\r\n");
    step("after-mods");
    auto l = ledger::load_ledger_file(ledger_path_).value();
    l.entries.push_back(ledger::make_entry(key, root_.string(), (root_ / "b/c/new.dll").string(), std::nullopt));
    l.entries.push_back(ledger::make_entry("poe1", "/poe", "/poe/y", std::nullopt));
    if (auto saved = ledger::save_install_ledger(ledger_path_, l); !saved) return fail(classify_failure_text(saved.error()));
    step("after-ledger");
    return remove_runtime_journal(*journal);
  }

  void expect_before() {
    EXPECT_EQ(read_bytes(root_ / "a.txt"), "original a");
    EXPECT_EQ(read_bytes(root_ / "mods.txt"), "PlayerMod : 1\r\n");
    EXPECT_FALSE(stdfs::exists(root_ / "b"));
    auto l = ledger::load_ledger_file(ledger_path_).value();
    std::vector<std::string> ours;
    for (const auto& e : l.entries) {
      if (e.game == key) ours.push_back(e.path);
    }
    EXPECT_EQ(ours, std::vector<std::string>{(root_ / "a.txt").string()});
  }
  void expect_after() {
    EXPECT_EQ(read_bytes(root_ / "a.txt"), "ours a");
    EXPECT_EQ(read_bytes(root_ / "b" / "c" / "new.dll"), "ours new");
    EXPECT_EQ(read_bytes(root_ / "mods.txt"), "Tool : 1\r\nPlayerMod : 1\r\n");
    EXPECT_EQ(ledger::load_ledger_file(ledger_path_).value().entries.size(), 4u);
  }
  bool journal_open() const { return stdfs::exists(runtime_journal_dir(root_, ledger_path_, key) / "active.json"); }

  TempDir home_;
  stdfs::path root_ = home_ / "Games" / "GTA6";
  stdfs::path ledger_path_ = home_ / "roaming" / "install_ledger.json";
  std::string before_ledger_;
};

TEST_F(Journal, NameIsTheDigestOfKeyAndRootId) {
  const auto dir = runtime_journal_dir(root_, ledger_path_, key);
  EXPECT_EQ(dir.parent_path(), ledger_path_.parent_path());
  EXPECT_EQ(dir.filename().string().size(), 13u + 64u);
  EXPECT_EQ(runtime_journal_dir(root_.string() + "/", ledger_path_, key), dir);
  EXPECT_NE(runtime_journal_dir(root_, ledger_path_, "poe1-runtime"), dir);
}

TEST_F(Journal, BeginSavesEachFileOnceAndRecordsMissingFolders) {
  auto journal = begin_runtime_journal(root_, ledger_path_, key, touched());
  ASSERT_TRUE(journal) << journal.error().display();
  auto index = json::from_text<Index>(read_bytes(*journal / "active.json"));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->files.size(), 3u);
  EXPECT_EQ(index->files[0].relative, "a.txt");
  EXPECT_TRUE(index->files[0].existed);
  EXPECT_EQ(index->files[1].relative, "b/c/new.dll");
  EXPECT_FALSE(index->files[1].existed);
  EXPECT_EQ(index->dirs, (std::vector<std::string>{"b", "b/c"}));
  EXPECT_TRUE(index->ledger_existed);
  EXPECT_EQ(read_bytes(*journal / "0.bin"), "original a");
  EXPECT_FALSE(stdfs::exists(*journal / "1.bin"));
  EXPECT_EQ(read_bytes(*journal / "2.bin"), "PlayerMod : 1\r\n");
  EXPECT_EQ(read_bytes(*journal / "ledger.bin"), before_ledger_);

  auto second = begin_runtime_journal(root_, ledger_path_, key, touched());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().detail.message, "存在待恢复事务");
  EXPECT_EQ(begin_runtime_journal(root_, ledger_path_, "other-runtime", {home_ / "outside.txt"}).error().detail.message,
            "事务路径不在安装根内");
}

// A file that could not be looked at (in use, access denied) is not one
// that was not there: the journal does not begin over it, so no rollback
// can delete the player's mod list as a file the change created.
TEST_F(Journal, AFileThatCannotBeLookedAtIsNeverNotedAsAbsent) {
  platform::ScopedFaults faults;
  // Each count fails one more look at the file, the first ones those of
  // the path checks before the copy.
  for (int looks = 1; looks <= 4; ++looks) {
    SCOPED_TRACE(looks);
    platform::arm_fault(platform::FsOp::metadata, root_ / "mods.txt", win_error::sharing_violation, looks);
    auto journal = begin_runtime_journal(root_, ledger_path_, key, touched());
    platform::clear_faults();
    EXPECT_FALSE(journal);
    ASSERT_TRUE(recover_all_runtime_journals(root_, ledger_path_, key));
    ASSERT_TRUE(stdfs::exists(root_ / "mods.txt"));
    EXPECT_EQ(read_bytes(root_ / "mods.txt"), "PlayerMod : 1\r\n");
    EXPECT_EQ(read_bytes(ledger_path_), before_ledger_);
  }
}

// Nor is a ledger that could not be looked at one that was not there:
// noted as absent, the rollback would give this root's records back from
// an empty set. The journal does not begin, and a recovery afterwards
// leaves the ledger as it is.
TEST_F(Journal, ALedgerThatCannotBeLookedAtFailsTheStart) {
  platform::ScopedFaults faults;
  for (const std::int32_t code : {win_error::sharing_violation, win_error::access_denied, win_error::io_device}) {
    SCOPED_TRACE(code);
    platform::arm_fault(platform::FsOp::metadata, ledger_path_, code);
    auto journal = begin_runtime_journal(root_, ledger_path_, key, touched());
    platform::clear_faults();
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error().detail.os_code, code) << journal.error().display();
    EXPECT_FALSE(journal_open());
    // What the transaction would have done once begun: its own record of
    // this root.
    auto l = ledger::load_ledger_file(ledger_path_).value();
    l.entries.push_back(ledger::make_entry(key, root_.string(), (root_ / "b/c/new.dll").string(), std::nullopt));
    ASSERT_TRUE(ledger::save_install_ledger(ledger_path_, l));
    ASSERT_TRUE(recover_all_runtime_journals(root_, ledger_path_, key));
    auto after = ledger::load_ledger_file(ledger_path_).value();
    EXPECT_EQ(after.entries.size(), 3u) << "no rollback took this root's records away";
    write_bytes(ledger_path_, before_ledger_);
  }
}

// An open journal whose index cannot be looked at for a moment is still
// open: a begin does not write its copies over the ones the rollback
// needs, and a recovery does not answer that there was nothing to do.
// Once the index can be read again the rollback puts everything back.
TEST_F(Journal, AnIndexThatCannotBeLookedAtIsNeverTakenForNoJournal) {
  ASSERT_TRUE(begin_runtime_journal(root_, ledger_path_, key, touched()));
  write_bytes(root_ / "a.txt", "ours a");
  const auto index = runtime_journal_dir(root_, ledger_path_, key) / "active.json";
  const auto copy = runtime_journal_dir(root_, ledger_path_, key) / "0.bin";
  platform::ScopedFaults faults;
  struct Step {
    const char* name;
    std::function<bool()> run;  // whether it succeeded
  };
  const Step steps[] = {
      {"begin", [&] { return static_cast<bool>(begin_runtime_journal(root_, ledger_path_, key, touched())); }},
      {"recovery", [&] { return static_cast<bool>(recover_all_runtime_journals(root_, ledger_path_, key)); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    platform::arm_fault(platform::FsOp::metadata, index, win_error::access_denied);
    EXPECT_FALSE(step.run());
    platform::clear_faults();
    EXPECT_TRUE(journal_open());
    EXPECT_EQ(read_bytes(copy), "original a");
    EXPECT_EQ(read_bytes(root_ / "a.txt"), "ours a");
  }
  ASSERT_TRUE(recover_all_runtime_journals(root_, ledger_path_, key));
  expect_before();
  EXPECT_FALSE(journal_open());
}

TEST_F(Journal, CommitKeepsTheChangesAndRecoveryThenHasNothingToDo) {
  ASSERT_TRUE(transact());
  EXPECT_FALSE(stdfs::exists(runtime_journal_dir(root_, ledger_path_, key)));
  ASSERT_TRUE(recover_all_runtime_journals(root_, ledger_path_, key));
  expect_after();
}

TEST_F(Journal, RecoveryPutsTheRootAndThisKeysRecordsBack) {
  ASSERT_TRUE(begin_runtime_journal(root_, ledger_path_, key, touched()));
  write_bytes(root_ / "a.txt", "ours a");
  write_bytes(root_ / "b" / "c" / "new.dll", "ours new");
  auto l = ledger::load_ledger_file(ledger_path_).value();
  l.entries.clear();  // this key's record gone, another game's record gone too
  l.entries.push_back(ledger::make_entry("poe1", "/poe", "/poe/z", std::nullopt));
  ASSERT_TRUE(ledger::save_install_ledger(ledger_path_, l));
  // Recovery for another root or key leaves this journal alone.
  ASSERT_TRUE(recover_all_runtime_journals(home_ / "Other", ledger_path_, key));
  EXPECT_TRUE(journal_open());
  ASSERT_TRUE(recover_all_runtime_journals(root_, ledger_path_, key));
  expect_before();
  // Records of other keys are as they are now, not as they were.
  auto after = ledger::load_ledger_file(ledger_path_).value();
  ASSERT_EQ(after.entries.size(), 2u);
  EXPECT_EQ(after.entries[0].path, "/poe/z");
  EXPECT_FALSE(journal_open());
}

TEST_F(Journal, ARecoveredJournalWithoutALedgerBeforeRemovesAnEmptyLedger) {
  stdfs::remove(ledger_path_);
  ASSERT_TRUE(begin_runtime_journal(root_, ledger_path_, key, {root_ / "n.dll"}));
  write_bytes(root_ / "n.dll", "ours");
  ledger::Ledger l;
  l.entries.push_back(ledger::make_entry(key, root_.string(), (root_ / "n.dll").string(), std::nullopt));
  ASSERT_TRUE(ledger::save_install_ledger(ledger_path_, l));
  ASSERT_TRUE(recover_all_runtime_journals(root_, ledger_path_, key));
  EXPECT_FALSE(stdfs::exists(root_ / "n.dll"));
  EXPECT_FALSE(stdfs::exists(ledger_path_));
}

// A saved file that cannot be written back fails the recovery, which keeps
// the journal and its copies for the next try; the next try, with the file
// writable again, puts everything back and closes the journal.
TEST_F(Journal, ARecoveryThatCannotPutAFileBackKeepsTheJournal) {
  ASSERT_EQ(testing::run_in_child([&] { return transact("after-ledger") ? 0 : 1; }).code, platform::crash_exit_code);
  const auto journal = runtime_journal_dir(root_, ledger_path_, key);
  const auto copy = read_bytes(journal / "0.bin");
  {
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::open_write, root_ / "a.txt", 5);
    auto failed = recover_all_runtime_journals(root_, ledger_path_, key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail.os_code, 5) << failed.error().display();
    EXPECT_TRUE(journal_open());
    EXPECT_EQ(read_bytes(journal / "0.bin"), copy);
    EXPECT_EQ(read_bytes(root_ / "a.txt"), "ours a");
  }
  ASSERT_TRUE(recover_all_runtime_journals(root_, ledger_path_, key));
  expect_before();
  EXPECT_FALSE(journal_open());
  EXPECT_FALSE(stdfs::exists(journal));
}

TEST_F(Journal, AJournalFolderThatIsALinkFailsRecovery) {
  stdfs::create_directories(home_ / "elsewhere");
  stdfs::create_directory_symlink(home_ / "elsewhere", ledger_path_.parent_path() / "runtime-undo-x");
  EXPECT_FALSE(recover_all_runtime_journals(root_, ledger_path_, key));
}

// A transaction killed at each point, then recovery.
class JournalKilled : public Journal, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(JournalKilled, RecoveryLeavesTheStateBeforeOrAfter) {
  const std::string point(GetParam());
  const bool library_point = point.find('.') != std::string::npos;
  const auto child = testing::run_in_child(
      [&] {
        auto done = transact(library_point ? std::string_view() : std::string_view(point));
        return done ? 0 : 1;
      },
      library_point ? std::map<std::string, std::string>{{"RIDOD_CRASH_AT", point}}
                    : std::map<std::string, std::string>{});
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.code, platform::crash_exit_code) << point;
  ASSERT_TRUE(recover_all_runtime_journals(root_, ledger_path_, key));
  if (point == "retire.after-move" || point == "retire.after-remove") {
    expect_after();  // the commit had retired the index: the changes stand
  } else {
    expect_before();
  }
  EXPECT_FALSE(journal_open());
}

INSTANTIATE_TEST_SUITE_P(Points, JournalKilled,
                         ::testing::Values("runtime-journal.begin-after-copies", "durable-write.after-temp-synced",
                                           "durable-write.after-replace", "after-overwrite", "after-create",
                                           "after-mods", "after-ledger", "retire.after-move", "retire.after-remove"),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A recovery killed at each point, then recovery again.
class RecoveryKilled : public Journal, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(RecoveryKilled, RecoveryAgainFinishesTheRollBack) {
  ASSERT_EQ(testing::run_in_child([&] { return transact("after-ledger") ? 0 : 1; }).code, platform::crash_exit_code);
  const auto child = testing::run_in_child(
      [&] { return recover_all_runtime_journals(root_, ledger_path_, key) ? 0 : 1; },
      {{"RIDOD_CRASH_AT", std::string(GetParam())}});
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.code, platform::crash_exit_code) << GetParam();
  ASSERT_TRUE(recover_all_runtime_journals(root_, ledger_path_, key));
  expect_before();
  EXPECT_FALSE(journal_open());
}

INSTANTIATE_TEST_SUITE_P(Points, RecoveryKilled,
                         ::testing::Values(crash_recover_after_files, crash_recover_after_ledger,
                                           crash_recover_after_dirs, std::string_view("durable-write.after-replace"),
                                           std::string_view("retire.after-move")),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace ridod::runtime_journal
