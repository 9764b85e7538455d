/*
 * Runs the replacing, record-writing, retiring and removing helpers on real files in temporary
 * folders, and checks both the returned error and what is left on disk. A write goes to a sibling
 * with a derived name, which is then renamed over the target, so a fault armed on the sibling's
 * path and one armed on the target's path hit different stages. Failures are armed as an
 * operation, an exact path and an error code. The dead-writer case forks real processes, since
 * cleanup depends on whether the process in a file name still runs.
 */
#include "core/fs/durable_write.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::fs::testing::is_link_refusal;
using ridod::fs::testing::make_link;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
namespace stdfs = std::filesystem;

// Only the last extension is swapped, so a.tar.gz becomes a.tar.retired, and a leading dot does
// not start an extension, so .hidden gains one. Passing "json.tmp" puts the .json back, giving
// install_ledger.json.tmp.
TEST(DurableWrite, TemporaryNamesReplaceTheExtension) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{{"/d/state.json", "durable-tmp", "/d/state.durable-tmp"},
                                         {"/d/name", "durable-tmp", "/d/name.durable-tmp"},
                                         {"/d/.hidden", "durable-tmp", "/d/.hidden.durable-tmp"},
                                         {"/d/a.tar.gz", "retired", "/d/a.tar.retired"},
                                         {"/d/install_ledger.json", "json.tmp", "/d/install_ledger.json.tmp"}}) {
    EXPECT_EQ(with_extension(c.path, c.extension), stdfs::path(c.expected));
  }
}

TEST(DurableWrite, WritesThroughATemporarySiblingAndCreatesTheFolder) {
  TempDir dir;
  const auto target = dir / "new/folder/state.json";
  // Neither new nor new/folder exists yet, so this call has to create both levels; the second
  // write then covers replacing an existing target.
  ASSERT_TRUE(write_file_atomically(target, "first"));
  EXPECT_EQ(read_bytes(target), "first");
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(read_bytes(target), "second");
  EXPECT_FALSE(stdfs::exists(dir / "new/folder/state.durable-tmp"));
}

TEST(DurableWrite, FailedReplaceLeavesTheOldTargetAndTheTemporaryFile) {
  platform::ScopedFaults faults;
  TempDir dir;
  const auto target = dir / "state.json";
  write_bytes(target, "old");
  // A rename fault is matched by its destination, so it fires after the temporary file has been
  // written. One failure uses it up, which is why the later write succeeds without disarming
  // anything.
  platform::arm_fault(platform::FsOp::rename, target, 32);
  auto written = write_file_atomically(target, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().detail.reason, RuntimeBlockReason::in_use);
  EXPECT_EQ(read_bytes(target), "old");
  // The complete new content stays under the temporary name after the failure, unlike
  // write_file_via_temp, which removes its temporary file.
  EXPECT_EQ(read_bytes(dir / "state.durable-tmp"), "new");
  // The next write replaces the leftover.
  ASSERT_TRUE(write_file_atomically(target, "newer"));
  EXPECT_EQ(read_bytes(target), "newer");
  EXPECT_FALSE(stdfs::exists(dir / "state.durable-tmp"));
}

TEST(DurableWrite, InjectedSystemErrorsKeepTheirCodeClassAndText) {
  struct Case {
    std::int32_t code;
    RuntimeBlockReason reason;
    platform::FsOp op;
  };
  // Different codes may share a class: 32 and 33 both give in_use, 112 and 39 both give disk_full.
  // Code 2 has no class of its own here and ends as other, yet the number itself must survive.
  const std::vector<Case> cases = {{5, RuntimeBlockReason::access_denied, platform::FsOp::open_write},
                                   {32, RuntimeBlockReason::in_use, platform::FsOp::write},
                                   {33, RuntimeBlockReason::in_use, platform::FsOp::sync},
                                   {112, RuntimeBlockReason::disk_full, platform::FsOp::write},
                                   {39, RuntimeBlockReason::disk_full, platform::FsOp::open_write},
                                   {2, RuntimeBlockReason::other, platform::FsOp::open_write}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    platform::ScopedFaults faults;
    TempDir dir;
    const auto target = dir / "state.json";
    write_bytes(target, "old");
    // Armed on the temporary path, so opening, writing or syncing fails before any rename and the
    // target must still read "old".
    platform::arm_fault(c.op, dir / "state.durable-tmp", c.code);
    auto written = write_file_atomically(target, "new");
    ASSERT_FALSE(written);
    const auto& status = written.error();
    EXPECT_EQ(status.state, RuntimeState::failed);
    EXPECT_EQ(status.detail.os_code, c.code);
    EXPECT_EQ(status.detail.reason, c.reason);
    // For code 112 this is " (os error 112)". The message has to end with it, while the longer
    // display text only has to contain it.
    const auto suffix = " (os error " + std::to_string(c.code) + ")";
    EXPECT_TRUE(status.detail.message->ends_with(suffix)) << *status.detail.message;
    EXPECT_NE(status.display().find(suffix), std::string::npos);
    EXPECT_EQ(read_bytes(target), "old");
  }
}

TEST(DurableWrite, ReadOnlyTargetRefusesTheReplaceButAReadOnlyTemporaryIsCleared) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_bytes(target, "old");
  write_bytes(dir / "state.durable-tmp", "stale");
  // Both files are read-only, but only the stale temporary one may be overwritten; otherwise one
  // leftover would block every later write.
  ASSERT_TRUE(platform::set_read_only(dir / "state.durable-tmp", true));
  ASSERT_TRUE(platform::set_read_only(target, true));

  auto written = write_file_atomically(target, "new");
  ASSERT_FALSE(written);
  // No fault is armed in this test, so code 5 comes from the refused replace itself. The temporary
  // file holding "new" shows that the write got as far as that step.
  EXPECT_EQ(written.error().detail.os_code, 5);
  EXPECT_EQ(written.error().detail.reason, RuntimeBlockReason::access_denied);
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(read_bytes(dir / "state.durable-tmp"), "new");
}

TEST(DurableWrite, MoveWithMissingSourceIsNotFound) {
  TempDir dir;
  auto moved = move_file_replace_checked(dir / "missing", dir / "to");
  ASSERT_FALSE(moved);
  // Code 2 is what callers can test to recognise a missing source, because the reason is merely
  // other.
  EXPECT_EQ(moved.error().detail.os_code, 2);
  EXPECT_EQ(moved.error().detail.reason, RuntimeBlockReason::other);
}

TEST(DurableWrite, JsonRecordDurableModeCreatesTheFolder) {
  TempDir dir;
  const auto target = dir / "records/install_ledger.json";
  // The records folder does not exist beforehand. Durable mode makes it, while plain mode fails in
  // the same situation. The text must arrive byte for byte, with its line breaks and no added
  // newline.
  ASSERT_TRUE(write_json_record_text("{\n  \"a\": 1\n}", target, RecordDurability::durable));
  EXPECT_EQ(read_bytes(target), "{\n  \"a\": 1\n}");
}

TEST(DurableWrite, JsonRecordPlainModeDoesNotCreateTheFolder) {
  TempDir dir;
  auto written = write_json_record_text("{}", dir / "records/install_ledger.json", RecordDurability::plain);
  ASSERT_FALSE(written);
  // Here the error is a plain string, so the operation's prefix and the system code at the end are
  // the only parts checked.
  EXPECT_TRUE(written.error().starts_with("写入记录文件失败: ")) << written.error();
  EXPECT_TRUE(written.error().ends_with(" (os error 2)")) << written.error();
  EXPECT_FALSE(stdfs::exists(dir / "records"));
}

TEST(DurableWrite, JsonRecordPlainModeRenamesItsSiblingAndLeavesItWhenTheRenameFails) {
  platform::ScopedFaults faults;
  TempDir dir;
  const auto target = dir / "install_ledger.json";
  ASSERT_TRUE(write_json_record_text("{}", target, RecordDurability::plain));
  EXPECT_EQ(read_bytes(target), "{}");
  // Armed after the first write so that a good record is already in place when the second one
  // fails at its rename.
  platform::arm_fault(platform::FsOp::rename, target, 5);
  auto written = write_json_record_text("{\"b\": 2}", target, RecordDurability::plain);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("写入记录文件失败: "));
  EXPECT_TRUE(written.error().ends_with("(os error 5)")) << written.error();
  EXPECT_EQ(read_bytes(target), "{}");
  // Plain mode's sibling keeps .json in its name, install_ledger.json.tmp, where durable mode
  // would use install_ledger.durable-tmp.
  EXPECT_EQ(read_bytes(dir / "install_ledger.json.tmp"), "{\"b\": 2}");
}

TEST(DurableWrite, JsonRecordRefusesLinksInBothModes) {
  for (const auto durability : {RecordDurability::plain, RecordDurability::durable}) {
    SCOPED_TRACE(durability == RecordDurability::durable ? "durable" : "plain");
    TempDir dir;
    write_bytes(dir / "elsewhere/install_ledger.json", "old");
    write_bytes(dir / "elsewhere/victim", "old");
    // This folder is reached without links, so the second refusal below can only come from the
    // link at the temporary name.
    std::filesystem::create_directories(dir / "real");
    // A link on the target's chain.
    make_link(dir / "linked", dir / "elsewhere");
    auto through_chain = write_json_record_text("{}", dir / "linked/install_ledger.json", durability);
    ASSERT_FALSE(through_chain);
    EXPECT_NE(through_chain.error().find("路径含链接或 reparse point"), std::string::npos) << through_chain.error();
    EXPECT_EQ(read_bytes(dir / "elsewhere/install_ledger.json"), "old");
    // A link planted at the temporary name.
    make_link(dir / "real/install_ledger.json.tmp", dir / "elsewhere/victim");
    // Each mode has its own temporary name, so links are planted at both and the loop body stays
    // the same for either mode. Writing through one would overwrite victim.
    make_link(dir / "real/install_ledger.durable-tmp", dir / "elsewhere/victim");
    auto at_temp = write_json_record_text("{}", dir / "real/install_ledger.json", durability);
    ASSERT_FALSE(at_temp);
    EXPECT_NE(at_temp.error().find("路径含链接或 reparse point"), std::string::npos) << at_temp.error();
    EXPECT_EQ(read_bytes(dir / "elsewhere/victim"), "old");
  }
}

TEST(DurableWrite, ViaTempUsesTheProcessIdSiblingAndRefusesLinks) {
  TempDir dir;
  const auto target = dir / "made/settings.json";
  ASSERT_TRUE(write_file_via_temp(target, "one"));
  EXPECT_EQ(read_bytes(target), "one");
  // The name is a dot, the full file name, ".tmp-" and the process id: process 4242 would use
  // .settings.json.tmp-4242. Two processes writing the same target therefore do not share a
  // temporary file.
  const auto temp_name = ".settings.json.tmp-" + std::to_string(platform::current_process_id());
  EXPECT_FALSE(stdfs::exists(dir / "made" / temp_name));

  // A link at exactly that name is refused and its target left alone.
  write_bytes(dir / "victim", "keep");
  make_link(dir / "made" / temp_name, dir / "victim");
  auto at_temp = write_file_via_temp(target, "two");
  ASSERT_FALSE(at_temp);
  EXPECT_EQ(at_temp.error().message(), "路径含链接或 reparse point");
  EXPECT_EQ(read_bytes(dir / "victim"), "keep");
  EXPECT_EQ(read_bytes(target), "one");
  // The linked folder leads back to made, where the same temporary name would be used. This link
  // has to go first, or the next refusal could come from it instead of from the chain.
  stdfs::remove(dir / "made" / temp_name);

  // A link on the chain is refused too.
  make_link(dir / "linked", dir / "made");
  auto through_chain = write_file_via_temp(dir / "linked/settings.json", "three");
  ASSERT_FALSE(through_chain);
  EXPECT_EQ(read_bytes(target), "one");

  // A name that is not valid Unicode is written through ".file.tmp-<pid>".
  const stdfs::path odd = dir / "made" / std::string("bad\xff.json");
  // The byte 0xff cannot occur in UTF-8, so the file name cannot go into the temporary name.
  // Planting the link at the fallback name makes the refusal below prove that this name is used.
  make_link(dir / "made" / (".file.tmp-" + std::to_string(platform::current_process_id())), dir / "victim");
  ASSERT_FALSE(write_file_via_temp(odd, "x"));
  EXPECT_EQ(read_bytes(dir / "victim"), "keep");
}

TEST(DurableWrite, ViaTempRemovesItsTemporaryWhenTheRenameFails) {
  platform::ScopedFaults faults;
  TempDir dir;
  const auto target = dir / "settings.json";
  write_bytes(target, "old");
  platform::arm_fault(platform::FsOp::rename, target, 32);
  auto written = write_file_via_temp(target, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_code(), 32);
  EXPECT_EQ(read_bytes(target), "old");
  // This writer cleans up after its own failed rename; the error still carries the rename's code
  // 32.
  EXPECT_FALSE(stdfs::exists(dir / (".settings.json.tmp-" + std::to_string(platform::current_process_id()))));
}

// The pid of a child that has ended and been reaped, and a child that
// keeps running until it is killed.
pid_t via_temp_ended_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing inherited from the test process, which would
  // otherwise run a second time in the child.
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child remains as a zombie and its id still counts as
  // existing. Reaping it is what makes the id dead.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(DurableWrite, ViaTempRemovesTheTemporariesOfDeadWritersOnly) {
  TempDir dir;
  const auto target = dir / "settings.json";
  write_bytes(target, "old");
  // The child sleeps until it is killed, so its id stays live throughout the write under test.
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  // For a dead id of 4242, .settings.json.tmp-4242 must go. The same id after "x", under another
  // file's name or without the leading dot must not cause a removal.
  const auto dead = std::to_string(via_temp_ended_pid());
  struct Entry {
    std::string name;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {".settings.json.tmp-" + dead, false},                       // a writer cut off after its temporary
      {".settings.json.tmp-" + std::to_string(running), true},     // a writer still at work
      {".other.json.tmp-" + dead, true},                           // another file's
      {".settings.json.tmp-x" + dead, true},                       // not a writer's name
      {"settings.json.tmp-" + dead, true},                         // not a writer's name
  };
  for (const auto& entry : entries) write_bytes(dir / entry.name, "half");
  // A folder at a writer's name is not a leftover file.
  const auto folder_at_name = ".settings.json.tmp-" + std::to_string(via_temp_ended_pid());
  // A second ended process supplies the id, so this folder does not collide with the first entry's
  // file.
  stdfs::create_directory(dir / folder_at_name);

  // The cleanup is part of an ordinary successful write; no separate call asks for it.
  ASSERT_TRUE(write_file_via_temp(target, "new"));
  EXPECT_EQ(read_bytes(target), "new");
  for (const auto& entry : entries) EXPECT_EQ(stdfs::exists(dir / entry.name), entry.stays) << entry.name;
  EXPECT_TRUE(stdfs::is_directory(dir / folder_at_name));
  ::kill(running, SIGKILL);
  int status = 0;
  ::waitpid(running, &status, 0);
}

TEST(DurableWrite, ViaTempNeedsAParent) {
  // std::filesystem gives "/" as its own parent_path, so testing for an empty parent would not be
  // enough to catch this path.
  auto written = write_file_via_temp("/", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::other);
  EXPECT_EQ(written.error().display(), "no parent");
}

TEST(DurableWrite, RemoveFileChecked) {
  TempDir dir;
  // A file that is already gone counts as removed, so callers need no existence check first.
  EXPECT_TRUE(remove_file_checked(dir / "missing"));
  write_bytes(dir / "ro", "x");
  ASSERT_TRUE(platform::set_read_only(dir / "ro", true));
  // The read-only mark must not stop a removal, although it does stop a replace.
  ASSERT_TRUE(remove_file_checked(dir / "ro"));
  EXPECT_FALSE(stdfs::exists(dir / "ro"));

  platform::ScopedFaults faults;
  write_bytes(dir / "busy", "x");
  platform::arm_fault(platform::FsOp::remove, dir / "busy", 32);
  auto removed = remove_file_checked(dir / "busy");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().detail.reason, RuntimeBlockReason::in_use);
}

TEST(DurableWrite, RetireFile) {
  TempDir dir;
  // Nothing there: success, and nothing is created.
  ASSERT_TRUE(retire_file(dir / "state.json"));
  EXPECT_TRUE(stdfs::is_empty(dir.path()));

  write_bytes(dir / "state.json", "old");
  // An older retired file already holds the name state.json is moved to; it has to be replaced,
  // not treated as an obstacle.
  write_bytes(dir / "state.retired", "older");
  ASSERT_TRUE(retire_file(dir / "state.json"));
  EXPECT_FALSE(stdfs::exists(dir / "state.json"));
  EXPECT_FALSE(stdfs::exists(dir / "state.retired"));

  // A deletion that is held up still frees the name.
  platform::ScopedFaults faults;
  write_bytes(dir / "state.json", "old");
  // Retiring is a rename followed by a deletion, and only the deletion fails here. The call
  // reports failure although state.json is already free, and the old content waits under
  // state.retired.
  platform::arm_fault(platform::FsOp::remove, dir / "state.retired", 32);
  ASSERT_FALSE(retire_file(dir / "state.json"));
  EXPECT_FALSE(stdfs::exists(dir / "state.json"));
  EXPECT_EQ(read_bytes(dir / "state.retired"), "old");
}

TEST(DurableWrite, RemoveRegularFileIfPresent) {
  TempDir dir;
  EXPECT_TRUE(remove_regular_file_if_present(dir / "missing"));
  std::filesystem::create_directories(dir / "folder");
  auto folder = remove_regular_file_if_present(dir / "folder");
  ASSERT_FALSE(folder);
  // A folder gets its own error kind, whereas a link is reported as a failure whose status holds
  // the refusal.
  EXPECT_EQ(folder.error().kind, ManagedFileErrorKind::not_regular_file);
  EXPECT_TRUE(stdfs::exists(dir / "folder"));

  write_bytes(dir / "file", "x");
  make_link(dir / "link", dir / "file");
  auto link = remove_regular_file_if_present(dir / "link");
  ASSERT_FALSE(link);
  // This has to stop the test on a mismatch, because the next line dereferences the status that
  // comes with this kind.
  ASSERT_EQ(link.error().kind, ManagedFileErrorKind::failure);
  EXPECT_TRUE(is_link_refusal(*link.error().status));
  EXPECT_TRUE(stdfs::exists(dir / "file"));

  ASSERT_TRUE(remove_regular_file_if_present(dir / "file"));
  EXPECT_FALSE(stdfs::exists(dir / "file"));
}

}  // namespace
}  // namespace ridod::fs
