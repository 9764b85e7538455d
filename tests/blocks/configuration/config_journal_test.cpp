// The change journal on real files in a temporary folder: what a write
// leaves, what a settle restores, the records' forms, pruning (and a settle
// whose pruning fails, which still commits and says so in the log), and a child
// process killed at every named step of a write, of its rollback and of an
// undo, after which recovery leaves every file old or every file new.
#include "blocks/configuration/config_journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::config {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Game files the tests act on, relative to the game root. read_config_file_at answers
// not_permitted for a sibling such as data/7952987A/other.ini, so a path put in here instead has
// to be one it admits.
constexpr std::string_view controls = "controls.ini";
constexpr std::string_view settings = "data/7952987A/settings.ini";
constexpr std::string_view menu = "data/7952987A/menu_style.ini";

// One test's folders. The journal's own root and the game root are separate trees, so the scan in
// leftovers() never meets pending.json, the ledger or the backups. temp has to stay declared
// before context: members are initialised in declaration order and context is built from it.
struct JournalRoot {
  TempDir temp;
  RootContext context{temp / "data/managed-config/root", temp / "game"};

  stdfs::path game_file(std::string_view relative) const { return context.game_root / relative; }
  // A missing file gives nullopt and an empty file gives an empty string, so a deletion is never
  // mistaken for a file emptied in place. Comparing a nullopt with a string is false, which lets
  // callers compare without checking first.
  std::optional<std::string> content(std::string_view relative) const {
    if (!stdfs::exists(game_file(relative))) return std::nullopt;
    return read_bytes(game_file(relative));
  }
  // Every entry left next to the game files, work files included.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // The walk is recursive because two of the three files sit in data/7952987A. The iterator
    // throws when the game root does not exist, so a test has to plant at least one game file
    // before it asks for leftovers.
    for (const auto& entry : stdfs::recursive_directory_iterator(context.game_root)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".ridod-")) out.push_back(name);
    }
    return out;
  }
};

// A three-file change: one file changed, one created, one deleted.
struct ThreeFiles {
  // Mixed line endings and a comment line are deliberate test data: the comparisons are byte for
  // byte, so a write or a rollback that normalised CRLF to LF would fail them.
  std::string controls_old = "; keys\r\nJump = Space\r\n";
  std::string controls_new = "; keys\r\nJump = Enter\r\n";
  std::string settings_new = "[Graphics]\nfps=60\n";
  std::string menu_old = "Theme = dark\n";

  // settings is left out on purpose: its item says the file did not exist before, and a planted
  // copy would contradict that.
  void plant(const JournalRoot& root) const {
    write_bytes(root.game_file(controls), controls_old);
    write_bytes(root.game_file(menu), menu_old);
  }
  // Each item is file, old content, new content. No old content means the file is created, no new
  // content means it is deleted. The order matters to other tests: controls is item 0, settings
  // item 1 and menu item 2, and both the attempted count and the numbered crash points follow it.
  std::vector<ChangeItem> items() const {
    return {ChangeItem{std::string(controls), controls_old, controls_new},
            ChangeItem{std::string(settings), std::nullopt, settings_new},
            ChangeItem{std::string(menu), menu_old, std::nullopt}};
  }
  // True only when all three files are in the old state; settings has to be absent, not merely
  // empty. A mixture makes both all_old and all_new false, which is how a half-applied change
  // shows up in the kill tests.
  bool all_old(const JournalRoot& root) const {
    return root.content(controls) == controls_old && !root.content(settings) && root.content(menu) == menu_old;
  }
  bool all_new(const JournalRoot& root) const {
    return root.content(controls) == controls_new && root.content(settings) == settings_new && !root.content(menu);
  }
};

// Handed to a settle so that a rollback is allowed to touch the game files. A check that returns
// true makes the rollback answer busy.
const GameRunningCheck not_running = [] { return false; };

// The marker lets a test see that the ledger given to the write is the one stored at the commit,
// not merely that some ledger with the right operation id exists.
Ledger ledger_with(std::string marker) {
  Ledger ledger;
  ledger.initialized.insert(std::move(marker));
  return ledger;
}

TEST(ConfigJournal, WriteThenSettleCommitsAndCleansWorkFiles) {
  JournalRoot root;
  ThreeFiles files;
  files.plant(root);
  const std::string op = "mods-1-10-1";
  ASSERT_TRUE(write_config_changes(root.context, op, files.items(), ledger_with("fp"), nullptr));
  // The new content is already in place at this point, but the marker stays until the settle
  // removes it. A caller that stops after the write leaves the operation pending.
  EXPECT_TRUE(stdfs::exists(root.context.root / "pending.json"));
  EXPECT_TRUE(files.all_new(root));
  auto settled = settle_config_operation(root.context, op, not_running);
  ASSERT_TRUE(settled);
  // A settle answers on two levels: the outer result says whether it could run, the inner bool
  // whether the operation is committed. After a rollback the outer one holds and the inner one is
  // false, so both need checking.
  EXPECT_TRUE(*settled);
  EXPECT_FALSE(stdfs::exists(root.context.root / "pending.json"));
  EXPECT_TRUE(root.leftovers().empty());
  auto ledger = read_config_ledger(root.context.root);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->committed, op);
  EXPECT_TRUE(ledger->initialized.contains("fp"));
  // A second settle finds nothing pending and only reports the commit.
  auto again = settle_config_operation(root.context, op, not_running);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(ConfigJournal, BeforeThatDiffersInOneByteIsRefusedWithoutStaging) {
  JournalRoot root;
  write_bytes(root.game_file(controls), "Jump = Space\n");
  const std::string op = "mods-1-10-2";
  // The claimed old text has the same length as the file, 13 bytes, and differs only in "Spacf"
  // against "Space". A check by size alone would let it through.
  auto written = write_config_changes(root.context, op,
                                      {ChangeItem{std::string(controls), "Jump = Spacf\n", "Jump = Enter\n"}},
                                      Ledger{}, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), TaskError::unavailable);
  EXPECT_TRUE(root.leftovers().empty());
  auto settled = settle_config_operation(root.context, op, not_running);
  ASSERT_TRUE(settled);
  // The settle itself succeeds, but reports that the operation did not commit.
  EXPECT_FALSE(*settled);
  EXPECT_EQ(root.content(controls), "Jump = Space\n");
}

TEST(ConfigJournal, PendingMarkerMakesWritesUndoChecksBusyAndPruningIdle) {
  JournalRoot root;
  write_bytes(root.context.root / "pending.json", R"({"operation":"mods-1-1-1","attempted":0})");
  // The marker names another operation and the item list is empty, yet the write is still refused:
  // a pending marker alone blocks a new write, whatever it would have changed.
  auto written = write_config_changes(root.context, "mods-1-2-1", {}, Ledger{}, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), TaskError::busy);
  auto undo = prepare_config_undo(root.context, "mods-1-1-1", {});
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error(), TaskError::busy);
  write_bytes(root.context.root / "backups/mods-1-1-1.json", R"({"operation":"mods-1-1-1","originals":[]})");
  // Pruning reports success here, where the write and the undo check above report busy: a pending
  // operation is a reason to do nothing, not a failure.
  EXPECT_TRUE(prune_setting_backups(root.context.root, std::nullopt));
  EXPECT_TRUE(stdfs::exists(root.context.root / "backups/mods-1-1-1.json"));
}

TEST(ConfigJournal, InterruptedAtTwoOfThreeRestoresTheFirstTwoNewestFirst) {
  JournalRoot root;
  ThreeFiles files;
  files.plant(root);
  const std::string op = "mods-1-10-3";
  // The third file's step fails at the replacement: the change stays pending.
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::open_read, root.game_file(menu), 32);
  auto written = write_config_changes(root.context, op, files.items(), Ledger{}, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), TaskError::busy);  // the sharing violation
  auto pending = read_config_pending(root.context.root);
  ASSERT_TRUE(pending && *pending);
  // controls and settings are counted, menu is not, because its step failed before the count
  // reached it. The settle therefore has two files to bring back: the old bytes of controls and
  // the absence of settings.
  EXPECT_EQ((*pending)->attempted, 2u);
  auto settled = settle_config_operation(root.context, op, not_running);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);
  EXPECT_TRUE(files.all_old(root));
  EXPECT_TRUE(root.leftovers().empty());
}

// Reading a file that another program holds open gives busy, which callers can tell apart from the
// unavailable given for a file that is too large.
TEST(ConfigJournal, SharingViolationOnAGameFileIsBusy) {
  JournalRoot root;
  write_bytes(root.game_file(settings), "[A]\nk=1\n");
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::open_read, root.game_file(settings), 32);
  auto read = read_config_file_at(root.context.game_root, settings);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), TaskError::busy);
}

TEST(ConfigJournal, SharingViolationWhileSwappingIsBusyAndRollsBack) {
  JournalRoot root;
  write_bytes(root.game_file(settings), "[A]\nk=1\n");
  platform::ScopedFaults faults;
  // Only the rename is armed, so the comparison with the old content succeeds and the write fails
  // later, at the swap. That is the case where work files may already lie next to the game file,
  // hence the leftovers check at the end.
  platform::arm_fault(platform::FsOp::rename, root.game_file(settings), 32);
  const std::string op = "mods-1-12-1";
  auto written = write_config_changes(root.context, op, {ChangeItem{std::string(settings), "[A]\nk=1\n", "[A]\nk=2\n"}},
                                      Ledger{}, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), TaskError::busy);
  auto settled = settle_config_operation(root.context, op, not_running);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);
  EXPECT_EQ(root.content(settings), "[A]\nk=1\n");
  EXPECT_TRUE(root.leftovers().empty());
}

// The limit is inclusive: 262144 bytes (256 KiB) are read in full and one byte more is refused as
// unavailable, not cut short.
TEST(ConfigJournal, GameFileSizeLimitAndAdmittedPaths) {
  JournalRoot root;
  write_bytes(root.game_file(settings), std::string(262144, 'a'));
  auto exact = read_config_file_at(root.context.game_root, settings);
  // Two levels again: the read succeeded, and it yielded content. Both have to hold before the
  // size is taken.
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size(), 262144u);
  write_bytes(root.game_file(settings), std::string(262145, 'a'));
  auto over = read_config_file_at(root.context.game_root, settings);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TaskError::unavailable);
  // No file of this name was written, and the answer is still not_permitted: the path is refused
  // for its name, whether or not anything is there.
  auto other = read_config_file_at(root.context.game_root, "data/7952987A/other.ini");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TaskError::not_permitted);
}

TEST(ConfigJournal, RollbackLeavesAFileChangedBySomeoneElse) {
  JournalRoot root;
  write_bytes(root.game_file(controls), "a=1\n");
  const std::string op = "mods-1-10-4";
  platform::ScopedFaults faults;
  // The ledger write fails: nothing commits and the write stays pending.
  platform::arm_fault(platform::FsOp::any, root.context.root / "ledger.durable-tmp", 5);
  ASSERT_FALSE(write_config_changes(root.context, op, {ChangeItem{std::string(controls), "a=1\n", "a=2\n"}}, Ledger{},
                                    nullptr));
  // a=3 is neither the old a=1 nor the written a=2, so a rollback would destroy someone else's
  // edit. The settle answers busy, keeps the file and keeps the marker, so the operation can still
  // be settled later.
  write_bytes(root.game_file(controls), "a=3\n");
  auto settled = settle_config_operation(root.context, op, not_running);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), TaskError::busy);
  EXPECT_EQ(root.content(controls), "a=3\n");
  EXPECT_TRUE(stdfs::exists(root.context.root / "pending.json"));
  // Rolling back while the game runs is refused too.
  write_bytes(root.game_file(controls), "a=2\n");
  // The file again holds what the operation wrote, so the running game is the only remaining
  // reason to refuse.
  auto running = settle_config_operation(root.context, op, [] { return true; });
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), TaskError::busy);
  // The same call now succeeds and restores a=1, which shows that the two refused attempts used up
  // nothing the rollback needs.
  auto settled_now = settle_config_operation(root.context, op, not_running);
  ASSERT_TRUE(settled_now);
  EXPECT_EQ(root.content(controls), "a=1\n");
}

TEST(ConfigJournal, UndoCheckRefusesEditedAndDeletedFiles) {
  JournalRoot root;
  ThreeFiles files;
  files.plant(root);
  const std::string op = "mods-1-10-5";
  ASSERT_TRUE(write_config_changes(root.context, op, files.items(), Ledger{}, nullptr));
  // Needed before the undo check: while the write is pending, prepare_config_undo answers busy
  // instead of judging the files.
  ASSERT_TRUE(settle_config_operation(root.context, op, not_running));
  const std::vector<std::string> all = {std::string(controls), std::string(settings), std::string(menu)};
  auto deleted = prepare_config_undo(root.context, op, all);
  ASSERT_FALSE(deleted);  // the operation deleted a file: no undo
  EXPECT_EQ(deleted.error(), TaskError::unavailable);

  const std::string op2 = "mods-1-11-1";
  // The second operation starts from controls_new, the content the first one left, since a write
  // is refused when its stated old content does not match the disk.
  ASSERT_TRUE(write_config_changes(root.context, op2,
                                   {ChangeItem{std::string(controls), files.controls_new, files.controls_old}},
                                   Ledger{}, nullptr));
  ASSERT_TRUE(settle_config_operation(root.context, op2, not_running));
  auto fine = prepare_config_undo(root.context, op2, all);
  ASSERT_TRUE(fine);
  // The list passed in names three files and the plan has one: the originals come from the
  // operation's journal, and names it does not contain do no harm.
  ASSERT_EQ(fine->originals.size(), 1u);
  // One added space is enough. The file no longer holds what the operation wrote, so undoing it
  // would discard the later edit.
  write_bytes(root.game_file(controls), files.controls_old + " ");
  auto edited = prepare_config_undo(root.context, op2, all);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), TaskError::unavailable);
}

// Only the ledger's last committed operation is undone. The player set a
// key, changed it again, then set it back: the file holds exactly what the
// first change wrote and its journal still reads, but undoing the first
// change now would write over the two later ones (and their ledger
// entries), so it is refused; the newest one is still undone.
TEST(ConfigJournal, UndoCheckRefusesAnEarlierChangeOnceALaterOneCommitted) {
  JournalRoot root;
  const std::string fps30 = "[Graphics]\nfps=30\n";
  const std::string fps60 = "[Graphics]\nfps=60\n";
  const std::string fps90 = "[Graphics]\nfps=90\n";
  write_bytes(root.game_file(settings), fps30);
  const std::vector<std::string> page = {std::string(settings)};
  struct Step {
    std::string operation;
    std::string from, to;
  };
  // Each step starts from the text the one before it wrote, 30 to 60, 60 to 90, 90 to 60. The last
  // step ends on the first one's output, so a check of the file content alone could not tell the
  // first change from the newest.
  const std::vector<Step> steps = {
      {"mods-1-50-1", fps30, fps60}, {"mods-1-51-1", fps60, fps90}, {"mods-1-52-1", fps90, fps60}};
  for (const auto& step : steps) {
    ASSERT_TRUE(write_config_changes(root.context, step.operation, {ChangeItem{std::string(settings), step.from, step.to}},
                                     Ledger{}, nullptr));
    // Settled inside the loop because the pending marker of one step would make the next write
    // busy.
    ASSERT_TRUE(settle_config_operation(root.context, step.operation, not_running));
  }
  ASSERT_EQ(root.content(settings), fps60);
  const std::string& first = steps[0].operation;
  // Rules out a missing journal as the cause of the refusal below; what remains is that the
  // operation is not the last one committed.
  auto journal = read_config_journal(*config_backup_path(root.context.root, first));
  ASSERT_TRUE(journal && *journal) << "its journal is kept";
  auto undo = prepare_config_undo(root.context, first, page);
  ASSERT_FALSE(undo) << "the first change undone over the two later ones";
  EXPECT_EQ(undo.error(), TaskError::unavailable);
  auto last = prepare_config_undo(root.context, steps[2].operation, page);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->originals.size(), 1u);
  // The newest undo goes back one step, to 90, and not to the 30 the file had at the start.
  EXPECT_EQ(last->originals[0].before, std::optional(std::vector<std::uint8_t>(fps90.begin(), fps90.end())));
}

// Both numbers are written in hexadecimal without padding, so time 16 gives "mods-1f-10-1" and
// time 256 gives "mods-1f-100-1". Two full 32-bit values make 25 characters, well within the
// buffer.
std::string backup_stem(std::uint32_t time, std::uint32_t counter) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "mods-1f-%x-%x", time, counter);
  return buffer;
}

TEST(ConfigJournal, PruningKeepsTheCommittedAndTheNineteenNewest) {
  TempDir temp;
  const stdfs::path root = temp / "root";
  for (std::uint32_t i = 1; i <= 25; ++i) {
    // Unpadded times make text order differ from age: i = 16 gives "100", which sorts before the
    // "70" of i = 7 although it is newer. The expected set below therefore holds only when pruning
    // compares the times as numbers.
    const std::string stem = backup_stem(i * 16, 1);
    write_bytes(root / "backups" / (stem + ".json"), R"({"operation":")" + stem + R"(","originals":[]})");
  }
  // Names or contents that do not match are never deleted.
  write_bytes(root / "backups/notes.json", "{}");
  // The name is well formed and its time, 1, is the oldest of all, but the operation inside is a
  // different one. Only that mismatch keeps it from being pruned.
  write_bytes(root / "backups" / (backup_stem(1, 2) + ".json"), R"({"operation":"mods-1-2-3","originals":[]})");
  // The third oldest backup, outside the nineteen newest, so it survives only because it is named
  // as the committed one.
  const std::string committed = backup_stem(3 * 16, 1);
  ASSERT_TRUE(prune_setting_backups(root, committed));
  std::vector<std::string> kept;
  for (const auto& entry : stdfs::directory_iterator(root / "backups")) kept.push_back(entry.path().filename().string());
  // Nineteen newest (i = 7 to 25), the committed one (i = 3) and the two files that do not match:
  // 19 + 1 + 2 = 22. The five others, i = 1, 2, 4, 5 and 6, are gone.
  EXPECT_EQ(kept.size(), 22u);
  EXPECT_TRUE(stdfs::exists(root / "backups" / (committed + ".json")));
  for (std::uint32_t i = 7; i <= 25; ++i) EXPECT_TRUE(stdfs::exists(root / "backups" / (backup_stem(i * 16, 1) + ".json")));
  for (std::uint32_t i : {1u, 2u, 4u, 5u, 6u}) {
    EXPECT_FALSE(stdfs::exists(root / "backups" / (backup_stem(i * 16, 1) + ".json"))) << i;
  }
  EXPECT_TRUE(stdfs::exists(root / "backups/notes.json"));
  EXPECT_TRUE(stdfs::exists(root / "backups" / (backup_stem(1, 2) + ".json")));
}

// Pruning after a settle is housekeeping: when the backups cannot be
// listed the change still commits, and the log says why nothing was pruned.
TEST(ConfigJournal, ASettleWhosePruningFailsStillCommitsAndLogsIt) {
  enum class Listing : std::uint8_t { readable, denied };
  for (const auto listing : {Listing::readable, Listing::denied}) {
    SCOPED_TRACE(static_cast<int>(listing));
    // Each pass needs an empty log, since the last check looks for the message in one pass and for
    // its absence in the other.
    auto& log = ridod::testing::fresh_log();
    JournalRoot root;
    ThreeFiles files;
    files.plant(root);
    const std::string op = "mods-1-10-3";
    ASSERT_TRUE(write_config_changes(root.context, op, files.items(), ledger_with("fp"), nullptr));
    platform::ScopedFaults faults;
    // Armed after the write and before the settle, so that the listing made for pruning is what
    // fails and the write itself is unaffected.
    if (listing == Listing::denied) platform::arm_fault(platform::FsOp::list_dir, root.context.root / "backups", 5);
    auto settled = settle_config_operation(root.context, op, not_running);
    ASSERT_TRUE(settled);
    EXPECT_TRUE(*settled);
    EXPECT_TRUE(files.all_new(root));
    EXPECT_FALSE(stdfs::exists(root.context.root / "pending.json"));
    // One comparison covers both passes: the message is found exactly when the listing was denied.
    EXPECT_EQ(log.tail().find("[blocks] could not prune setting backups: failed") != std::string::npos,
              listing == Listing::denied)
        << log.tail();
  }
}

// ---- Records ------------------------------------------------------------------------
TEST(ConfigJournalRecords, FormsAsTheyAreReadAndWritten) {
  // Reading is strict: an unknown member, a missing required one and a repeated one each make the
  // whole record unreadable, so a damaged marker is not taken for a valid one.
  EXPECT_FALSE(json::from_text<Pending>(R"({"operation":"a","attempted":1,"x":1})"));
  EXPECT_FALSE(json::from_text<Pending>(R"({"operation":"a"})"));
  EXPECT_FALSE(json::from_text<Pending>(R"({"operation":"a","operation":"b","attempted":1})"));
  // Optional members may be left out and read as empty, while originals itself is required, as the
  // refusal a few lines down shows. The same split holds for the ledger: committed may be absent,
  // directories may not.
  auto journal = json::from_text<Journal>(R"({"operation":"a","originals":[{"file":"controls.ini"}]})");
  ASSERT_TRUE(journal);
  EXPECT_FALSE(journal->previous);
  EXPECT_FALSE(journal->originals[0].before);
  EXPECT_FALSE(journal->originals[0].after_sha256);
  EXPECT_FALSE(json::from_text<Journal>(R"({"operation":"a"})"));
  auto ledger = json::from_text<Ledger>(R"({"files":{},"initialized":[],"directories":{}})");
  ASSERT_TRUE(ledger);
  EXPECT_FALSE(ledger->committed);
  EXPECT_FALSE(json::from_text<Ledger>(R"({"files":{},"initialized":[]})"));

  Ledger full;
  full.files["controls.ini"] = FileHistory{"controls", {{"jump", KeyHistory{payload::SavedKey{"Jump", "Space"}, std::nullopt}}}};
  // Given as b, a and expected as a, b in the text: the set is written in sorted order, so equal
  // ledgers give equal text whatever the order of insertion.
  full.initialized = {"b", "a"};
  full.directories["ff"] = "/cache";
  full.committed = "mods-1-1-1";
  auto text = json::to_json_text(full);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"files":{"controls.ini":{"config_id":"controls","keys":{"jump":{"original":{"name":"Jump","value":"Space"},"written":null}}}},"initialized":["a","b"],"directories":{"ff":"/cache"},"committed":"mods-1-1-1"})");
  auto back = json::from_text<Ledger>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  // The old content is kept as a list of byte numbers, here 97 and 10 for "a" and a newline, so
  // content that is not valid text can be stored in JSON unchanged.
  Original original{"controls.ini", std::vector<std::uint8_t>{97, 10}, std::string(64, 'a')};
  auto original_text = json::to_json_text(original);
  ASSERT_TRUE(original_text);
  EXPECT_EQ(*original_text, R"({"file":"controls.ini","before":[97,10],"after_sha256":")" + std::string(64, 'a') + "\"}");

  // Enum values are written in snake case and read in that form only; renaming one would make
  // stored records unreadable.
  EXPECT_TRUE(json::from_text<TaskWriteStatus>(R"("recovery_pending")"));
  EXPECT_FALSE(json::from_text<TaskWriteStatus>(R"("recoveryPending")"));
  EXPECT_TRUE(json::from_text<payload::RecoveryState>(R"("rolled_back")"));
  EXPECT_FALSE(json::from_text<payload::RecoveryState>(R"("rolledBack")"));
}

// A file's key map is written in ascending order of its key ids, each
// history with both members, null where nothing was saved.
TEST(ConfigJournalRecords, KeyMapInAscendingKeyOrder) {
  FileHistory history{"c", {}};
  history.keys["b"] = KeyHistory{payload::SavedKey{"n", "v"}, std::nullopt};
  history.keys["a"] = KeyHistory{};
  EXPECT_EQ(json::to_json_text(history).value(),
            R"({"config_id":"c","keys":{"a":{"original":null,"written":null},"b":{"original":{"name":"n","value":"v"},"written":null}}})");
}

TEST(ConfigJournalRecords, WorkAndBackupNames) {
  // The work file lies in the same folder as the game file and carries the operation id and the
  // kind of work. The .ridod- prefix is what leftovers() searches for, so changing one means
  // changing the other.
  auto work = config_work_path("/g/data/settings.ini", "mods-1-2-3", "staged");
  ASSERT_TRUE(work);
  EXPECT_EQ(*work, stdfs::path("/g/data/.ridod-settings.ini-mods-1-2-3.staged"));
  // The operation id becomes a file name, so one that would climb out of the backups folder is
  // refused, as is one of 129 characters.
  EXPECT_FALSE(config_backup_path("/r", "../x"));
  EXPECT_FALSE(config_backup_path("/r", std::string(129, 'a')));
  auto root = config_root_path("/data", "inst", "/games/gta6");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->parent_path(), stdfs::path("/data/managed-config"));
  EXPECT_EQ(root->filename().string().size(), 64u);
}

// ---- Killed at every step ------------------------------------------------------------
std::vector<std::string> every_write_point() {
  // Four points for the write as a whole and four for each of three items, 4 + 3 * 4 = 16. The
  // loop bound matches the items of ThreeFiles: a fourth item would go untested until it is
  // raised.
  std::vector<std::string> points = {std::string(crash_write_after_journal), std::string(crash_write_after_pending),
                                     std::string(crash_write_before_commit), std::string(crash_write_after_commit)};
  for (std::size_t i = 0; i < 3; ++i) {
    for (auto step : {crash_write_after_attempted, crash_write_after_staged, crash_write_after_set_aside,
                      crash_write_after_replace}) {
      points.push_back(item_crash_point(step, i));
    }
  }
  return points;
}

std::vector<std::string> every_settle_point() {
  // One point for the settle as a whole and three for each item, 1 + 3 * 3 = 10.
  std::vector<std::string> points = {std::string(crash_settle_after_work_files_removed)};
  for (std::size_t i = 0; i < 3; ++i) {
    for (auto step : {crash_settle_after_undo_written, crash_settle_after_displace, crash_settle_after_restore}) {
      points.push_back(item_crash_point(step, i));
    }
  }
  return points;
}

// The body of a child process; its result is the exit code. The settle runs even when the write
// failed, as a task would do, and 0 means that the write succeeded and the operation committed.
int write_and_settle(const JournalRoot& root, std::string_view op, const std::vector<ChangeItem>& items) {
  auto written = write_config_changes(root.context, op, items, Ledger{}, nullptr);
  auto settled = settle_config_operation(root.context, op, not_running);
  return written && settled && *settled ? 0 : 1;
}

// Recovery as the next task would run it: settle whatever is pending.
void recover(const JournalRoot& root) {
  // The operation id is taken from the marker, so recovery needs no knowledge of what was
  // interrupted; with no marker there is nothing to do. A failed ASSERT leaves only this helper,
  // and the calling test goes on to its own checks.
  auto pending = read_config_pending_operation(root.context.root);
  ASSERT_TRUE(pending);
  if (*pending) { ASSERT_TRUE(settle_config_operation(root.context, **pending, not_running)); }
}

class ApplyKilled : public ::testing::TestWithParam<std::string> {};

TEST_P(ApplyKilled, LeavesOldOrNewAfterRecovery) {
  JournalRoot root;
  ThreeFiles files;
  files.plant(root);
  const std::string op = "mods-1-20-1";
  const auto exit = run_in_child([&] { return write_and_settle(root, op, files.items()); },
                                 {{"RIDOD_CRASH_AT", GetParam()}});
  ASSERT_TRUE(exit.exited);
  // A step of another kind of change (a created file is never set aside, a
  // deleted one never staged) is not reached: the write then completes.
  ASSERT_TRUE(exit.code == platform::crash_exit_code || exit.code == 0) << exit.code;
  recover(root);
  // Either outcome is allowed, a mixture is not. Which one is right is decided by the ledger check
  // below.
  EXPECT_TRUE(files.all_old(root) || files.all_new(root));
  auto ledger = read_config_ledger(root.context.root);
  ASSERT_TRUE(ledger);
  // The files are new exactly when the ledger names the operation. Killed just before the commit,
  // all three files are already replaced but have to go back; killed just after it, they have to
  // stay.
  EXPECT_EQ(files.all_new(root), ledger->committed == op);
  EXPECT_TRUE(root.leftovers().empty());
  EXPECT_FALSE(stdfs::exists(root.context.root / "pending.json"));
}

INSTANTIATE_TEST_SUITE_P(Steps, ApplyKilled, ::testing::ValuesIn(every_write_point()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, and crash points contain dots. The results also have
                           // to stay distinct, so two points must not differ in punctuation alone.
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The rollback itself killed: a write interrupted after its last file's
// replacement, then a settle killed at each step, then a settle that
// finishes: every file is old again.
class RollbackKilled : public ::testing::TestWithParam<std::string> {};

TEST_P(RollbackKilled, LeavesOldAfterRecovery) {
  JournalRoot root;
  ThreeFiles files;
  files.plant(root);
  const std::string op = "mods-1-30-1";
  const auto first = run_in_child([&] { return write_and_settle(root, op, files.items()); },
                                  {{"RIDOD_CRASH_AT", std::string(crash_write_before_commit)}});
  ASSERT_TRUE(first.exited);
  // Unlike the second child, this one has to die at its point: had it finished, the change would
  // be committed and there would be no rollback to interrupt.
  ASSERT_EQ(first.code, platform::crash_exit_code);
  const auto second = run_in_child(
      [&] { return settle_config_operation(root.context, op, not_running) ? 0 : 1; },
      {{"RIDOD_CRASH_AT", GetParam()}});
  ASSERT_TRUE(second.exited);
  // A step of a file that needed no work is never reached.
  ASSERT_TRUE(second.code == platform::crash_exit_code || second.code == 0) << second.code;
  recover(root);
  // Only the old state is right here, because the first child died before the commit and no later
  // step may turn the change into a committed one.
  EXPECT_TRUE(files.all_old(root));
  EXPECT_TRUE(root.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, RollbackKilled, ::testing::ValuesIn(every_settle_point()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// An undo is a change set that writes the journal's old bytes back; killed
// at any step it leaves the applied or the undone configuration.
class UndoKilled : public ::testing::TestWithParam<std::string> {};

TEST_P(UndoKilled, LeavesAppliedOrUndoneAfterRecovery) {
  JournalRoot root;
  // Non-ASCII text, a comment behind a value and, in the other file, CRLF endings: an undo has to
  // return these bytes exactly, not a rewritten equivalent.
  const std::string a_old = "; 设置\n[Graphics]\nfps = 30 ; cap\n";
  const std::string a_new = "; 设置\n[Graphics]\nfps = 60 ; cap\n";
  const std::string b_old = "Jump=Space\r\n";
  const std::string b_new = "Jump=Enter\r\n";
  write_bytes(root.game_file(settings), a_old);
  write_bytes(root.game_file(controls), b_old);
  const std::string applied = "mods-1-40-1";
  // Runs in the test process without a crash point and has to commit, since the undo check accepts
  // only the last committed operation.
  ASSERT_EQ(write_and_settle(root, applied,
                             {ChangeItem{std::string(settings), a_old, a_new},
                              ChangeItem{std::string(controls), b_old, b_new}}),
            0);
  auto plan = prepare_config_undo(root.context, applied, {std::string(settings), std::string(controls)});
  ASSERT_TRUE(plan);
  std::vector<ChangeItem> undo;
  for (const auto& original : plan->originals) {
    // The current content becomes the old side and the journal's saved bytes the new side, so the
    // undo goes through the same write path as any change. Dereferencing before relies on both
    // files having existed when the change was applied; for a created file it would be empty.
    undo.push_back(ChangeItem{original.file, root.content(original.file),
                              std::string(original.before->begin(), original.before->end())});
  }
  const std::string undo_op = "mods-1-41-1";
  const auto exit = run_in_child([&] { return write_and_settle(root, undo_op, undo); },
                                 {{"RIDOD_CRASH_AT", GetParam()}});
  ASSERT_TRUE(exit.exited);
  ASSERT_TRUE(exit.code == platform::crash_exit_code || exit.code == 0) << exit.code;
  recover(root);
  const bool is_applied = root.content(settings) == a_new && root.content(controls) == b_new;
  const bool is_undone = root.content(settings) == a_old && root.content(controls) == b_old;
  EXPECT_TRUE(is_applied || is_undone);
  auto ledger = read_config_ledger(root.context.root);
  ASSERT_TRUE(ledger);
  // The undo counts as done exactly when the ledger names it, the same rule as for a first change.
  EXPECT_EQ(is_undone, ledger->committed == undo_op);
  EXPECT_TRUE(root.leftovers().empty());
}

std::vector<std::string> every_undo_point() {
  auto points = every_write_point();
  for (auto& p : every_settle_point()) points.push_back(p);
  // Only two files take part.
  std::erase_if(points, [](const std::string& p) { return p.ends_with(".2"); });
  return points;
}

INSTANTIATE_TEST_SUITE_P(Steps, UndoKilled, ::testing::ValuesIn(every_undo_point()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace ridod::blocks::config
