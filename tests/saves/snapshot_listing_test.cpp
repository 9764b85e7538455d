// Snapshot folders listed for the page, the newest automatic snapshot
// with its archive proof, abandoned restores and the preview's change
// entries, on real folders with real receipts and journals.
#include "saves/snapshot/snapshot_listing.hpp"

#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "saves/snapshot/snapshot_order.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/tool/save_tool_run.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

std::string id_of(char c) { return std::string(32, c); }

Tree tree_with(std::size_t files) {
  Tree tree;
  for (std::size_t i = 0; i < files; ++i)
    tree.files["f" + std::to_string(i)] = FileDigest{1, crypto::sha256_hex("x")};
  return tree;
}

// A committed snapshot; with files it carries an archive whose digest the
// receipt names.
void write_snapshot(const stdfs::path& folder, const std::string& id, Reason reason, const std::string& created_at,
                    std::size_t files, const std::string& game_key = "g") {
  const stdfs::path snapshot = folder / id;
  stdfs::create_directories(snapshot);
  Receipt receipt;
  receipt.reason = reason;
  receipt.created_at = created_at;
  receipt.tree["saves"] = tree_with(files);
  receipt.content_sha256 = *content_digest_of(receipt.tree);
  if (files > 0) {
    const stdfs::path archive = snapshot / "archive" / save_tool_game_folder(game_key);
    write_bytes(archive / "mapping.yaml", "backups: " + id);
    write_bytes(archive / "backup-1.zip", "zip of " + id);
    receipt.backup_id = "backup-1.zip";
    receipt.archive_sha256 = *snapshot_archive_digest(snapshot / "archive", game_key, "backup-1.zip");
  }
  ASSERT_TRUE(write_local_save_snapshot_record(snapshot, receipt));
}

TEST(SnapshotListing, OrderAndWhatIsHidden) {
  TempDir dir;
  const stdfs::path folder = dir / "snapshots";
  write_snapshot(folder, id_of('1'), Reason::manual, "2026-01-01T00:00:00+00:00", 2);
  write_snapshot(folder, id_of('3'), Reason::post_exit, "2026-01-02T00:00:00+00:00", 0);
  write_snapshot(folder, id_of('2'), Reason::cloud, "2026-01-02T00:00:00+00:00", 1);
  // Hidden: capitals, 31 digits, no receipt, a half-written receipt, a
  // damaged receipt, a file with a snapshot's name.
  write_snapshot(folder, std::string(32, 'A'), Reason::manual, "2026-01-05T00:00:00+00:00", 0);
  write_snapshot(folder, std::string(31, 'a'), Reason::manual, "2026-01-05T00:00:00+00:00", 0);
  stdfs::create_directories(folder / id_of('4'));
  write_bytes(folder / id_of('5') / "snapshot.pending", "{");
  write_snapshot(folder, id_of('6'), Reason::manual, "2026-01-05T00:00:00+00:00", 0);
  write_bytes(folder / id_of('6') / "snapshot.json", "{\"reason\":\"manual\"}");
  write_bytes(folder / id_of('7'), "");

  auto listed = list_snapshot_folder(folder);
  ASSERT_TRUE(listed);
  const std::vector<SnapshotListEntry> expected = {
      {"2026-01-02T00:00:00+00:00", 0, Reason::post_exit, id_of('3')},
      {"2026-01-02T00:00:00+00:00", 1, Reason::cloud, id_of('2')},
      {"2026-01-01T00:00:00+00:00", 2, Reason::manual, id_of('1')},
  };
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(json::to_json_text(write_snapshot_list_entry_value(expected[0])).value(),
            R"({"createdAt":"2026-01-02T00:00:00+00:00","fileCount":0,"reason":"post-exit","snapshotId":")" + id_of('3') +
                R"("})");

  // A missing folder lists as empty; a linked one is refused.
  auto missing = list_snapshot_folder(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  stdfs::create_directory_symlink(folder, dir / "linked");
  EXPECT_FALSE(list_snapshot_folder(dir / "linked"));
  EXPECT_EQ(list_snapshot_folders(dir / "linked", {}).error(), "failed");
}

TEST(SnapshotListing, MergedFoldersKeepAnIdOnceWhereItSortsFirst) {
  TempDir dir;
  write_snapshot(dir / "a", id_of('1'), Reason::manual, "2026-01-01T00:00:00+00:00", 0);
  write_snapshot(dir / "a", id_of('2'), Reason::manual, "2026-01-03T00:00:00+00:00", 0);
  write_snapshot(dir / "b", id_of('1'), Reason::pre_restore, "2026-01-04T00:00:00+00:00", 0);
  auto merged = list_snapshot_folders(dir / "a", {dir / "b", dir / "missing"});
  ASSERT_TRUE(merged);
  const std::vector<SnapshotListEntry> expected = {
      {"2026-01-04T00:00:00+00:00", 0, Reason::pre_restore, id_of('1')},
      {"2026-01-03T00:00:00+00:00", 0, Reason::manual, id_of('2')},
  };
  EXPECT_EQ(*merged, expected);
}

// Which of two snapshots was made later: their places, then the creation
// texts of snapshots without one (or with the same one).
TEST(SnapshotOrder, WhichOfTwoWasMadeLater) {
  struct Row {
    const char* name;
    SnapshotPlace a;
    SnapshotPlace b;
    bool a_later;
  };
  const Row rows[] = {
      {"later place, earlier time", {3, "2026-01-01T00:00:00+00:00", "a"}, {1, "2099-01-01T00:00:00+00:00", "b"}, true},
      {"earlier place, later time", {1, "2099-01-01T00:00:00+00:00", "a"}, {3, "2026-01-01T00:00:00+00:00", "b"}, false},
      {"placed beside one of an earlier release", {1, "2020-01-01T00:00:00+00:00", "a"}, {std::nullopt, "2099-01-01T00:00:00+00:00", "b"}, true},
      {"earlier release beside a placed one", {std::nullopt, "2099-01-01T00:00:00+00:00", "a"}, {1, "2020-01-01T00:00:00+00:00", "b"}, false},
      {"neither placed: the later text", {std::nullopt, "2026-01-02T00:00:00+00:00", "a"}, {std::nullopt, "2026-01-01T00:00:00+00:00", "b"}, true},
      {"neither placed, same text: the greater id", {std::nullopt, "2026-01-01T00:00:00+00:00", "b"}, {std::nullopt, "2026-01-01T00:00:00+00:00", "a"}, true},
      {"the same place: the later text", {4, "2026-01-02T00:00:00+00:00", "a"}, {4, "2026-01-01T00:00:00+00:00", "b"}, true},
      {"the same one", {std::nullopt, "2026-01-01T00:00:00+00:00", "a"}, {std::nullopt, "2026-01-01T00:00:00+00:00", "a"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(made_after(row.a, row.b), row.a_later);
  }
  struct Text {
    std::string_view text;
    std::optional<std::uint64_t> place;
  };
  const Text texts[] = {{"7\n", 7}, {"7", 7}, {"18446744073709551615\n", 18446744073709551615u},
                        {"18446744073709551616\n", std::nullopt}, {"", std::nullopt}, {"-1\n", std::nullopt},
                        {"7\n\n", std::nullopt}, {" 7\n", std::nullopt}};
  for (const auto& text : texts) EXPECT_EQ(parse_made_order(text.text), text.place) << text.text;
}

// Snapshots made while the clock ran ahead, then after it was set right
// again and then set back: the listing and the newest automatic snapshot
// follow the order of making; snapshots of an earlier release, which have
// no place, come after every placed one in the order of their texts.
TEST(SnapshotOrder, TheOrderOfMakingOutranksTimesInTheFuture) {
  TempDir dir;
  const stdfs::path folder = dir / "snapshots";
  write_snapshot(folder, id_of('1'), Reason::manual, "2026-01-01T00:00:00+00:00", 0);
  write_snapshot(folder, id_of('2'), Reason::post_exit, "2026-01-02T00:00:00+00:00", 1);
  // As the writer makes one: its place, then its receipt.
  const auto make = [&](char c, Reason reason, const std::string& created_at, std::size_t files) {
    stdfs::create_directories(folder / id_of(c));
    ASSERT_TRUE(note_snapshot_made(folder, id_of(c)));
    write_snapshot(folder, id_of(c), reason, created_at, files);
  };
  make('a', Reason::post_exit, "2099-01-01T00:00:00+00:00", 2);
  make('b', Reason::manual, "2027-01-02T00:00:00+00:00", 0);
  make('c', Reason::post_exit, "2026-06-01T00:00:00+00:00", 3);
  const auto ids = [&] {
    std::vector<std::string> out;
    const auto listed = list_snapshot_folder(folder);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& entry : *listed) out.push_back(entry.snapshot_id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{id_of('c'), id_of('b'), id_of('a'), id_of('2'), id_of('1')}));
  const auto digest_of = [&](char c) { return read_snapshot_record(folder / id_of(c))->content_sha256; };
  EXPECT_EQ(*find_latest_automatic_snapshot(folder, "g", std::nullopt), digest_of('c'));
  EXPECT_EQ(*find_latest_automatic_snapshot(folder, "g", Reason::post_exit), digest_of('c'));

  // One made again under its id (its first attempt's folder gone) is the
  // newest, whatever its time says.
  stdfs::remove_all(folder / id_of('a'));
  make('a', Reason::post_exit, "2099-01-02T00:00:00+00:00", 4);
  EXPECT_EQ(ids(), (std::vector<std::string>{id_of('a'), id_of('c'), id_of('b'), id_of('2'), id_of('1')}));
  EXPECT_EQ(*find_latest_automatic_snapshot(folder, "g", std::nullopt), digest_of('a'));

  // A place that cannot be read is none: that snapshot counts as one of an
  // earlier release.
  write_bytes(folder / id_of('c') / snapshot_order_file_name, "not a place");
  EXPECT_EQ(ids(), (std::vector<std::string>{id_of('a'), id_of('b'), id_of('c'), id_of('2'), id_of('1')}));
}

// Two stores share no order of making: between them the texts decide, and
// a store's snapshot never stands above a newer one of its own store.
TEST(SnapshotOrder, MergedStoresKeepEachStoresOwnOrder) {
  TempDir dir;
  for (const auto& [c, when] : {std::pair{'d', "2099-01-01T00:00:00+00:00"}, std::pair{'e', "2027-01-02T00:00:00+00:00"}}) {
    stdfs::create_directories(dir / "a" / id_of(c));
    ASSERT_TRUE(note_snapshot_made(dir / "a", id_of(c)));
    write_snapshot(dir / "a", id_of(c), Reason::manual, when, 0);
  }
  write_snapshot(dir / "b", id_of('f'), Reason::manual, "2030-01-01T00:00:00+00:00", 0);
  write_snapshot(dir / "b", id_of('9'), Reason::manual, "2027-01-01T00:00:00+00:00", 0);
  auto merged = list_snapshot_folders(dir / "a", {dir / "b"});
  ASSERT_TRUE(merged);
  std::vector<std::string> ids;
  for (const auto& entry : *merged) ids.push_back(entry.snapshot_id);
  EXPECT_EQ(ids, (std::vector<std::string>{id_of('f'), id_of('e'), id_of('d'), id_of('9')}));
}

TEST(LatestAutomaticSnapshot, NewestProvedAutomaticOne) {
  TempDir dir;
  const stdfs::path folder = dir / "snapshots";
  EXPECT_FALSE(find_latest_automatic_snapshot(folder, "g", std::nullopt));  // no folder: an I/O error
  write_snapshot(folder, id_of('1'), Reason::post_exit, "2026-01-01T00:00:00+00:00", 1);
  write_snapshot(folder, id_of('2'), Reason::post_exit_after_crash, "2026-01-02T00:00:00+00:00", 2);
  write_snapshot(folder, id_of('3'), Reason::manual, "2026-01-09T00:00:00+00:00", 1);
  const auto digest_of = [&](char c) { return read_snapshot_record(folder / id_of(c))->content_sha256; };

  auto any = find_latest_automatic_snapshot(folder, "g", std::nullopt);
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, digest_of('2'));
  // The newest is of another reason: none, no older one is looked for.
  auto normal = find_latest_automatic_snapshot(folder, "g", Reason::post_exit);
  ASSERT_TRUE(normal);
  EXPECT_FALSE(normal->has_value());
  // A damaged archive drops the newest; the older proved one counts.
  write_bytes(folder / id_of('2') / "archive" / save_tool_game_folder("g") / "backup-1.zip", "changed");
  auto after_damage = find_latest_automatic_snapshot(folder, "g", Reason::post_exit);
  ASSERT_TRUE(after_damage);
  EXPECT_EQ(*after_damage, digest_of('1'));
  // One without files needs no archive.
  write_snapshot(folder, id_of('4'), Reason::automatic, "2026-01-03T00:00:00+00:00", 0);
  EXPECT_EQ(*find_latest_automatic_snapshot(folder, "g", std::nullopt), digest_of('4'));
}

TEST(AbandonedRestores, OnlyPendingJournalsOfTheseTargets) {
  TempDir dir;
  const stdfs::path game = dir / "game";
  const std::vector<SaveTarget> targets = {{"one", game / "one"}, {"two", game / "two"}};
  const stdfs::path restores = dir / "restores";
  stdfs::create_directories(restores);
  const auto journal_of = [&](const std::string& id, bool committed, bool rolled_back, std::vector<std::string> folders) {
    Journal journal;
    journal.operation_id = id;
    journal.targets = std::move(folders);
    journal.before = {{"one", std::nullopt}, {"two", std::nullopt}};
    journal.after = {{"one", std::nullopt}, {"two", std::nullopt}};
    journal.committed = committed;
    journal.rolled_back = rolled_back;
    return journal;
  };
  const std::vector<std::string> folders = {(game / "one").string(), (game / "two").string()};
  const auto file_of = [&](const std::string& id) { return restores / ("restore-abandoned-" + id + ".json"); };
  ASSERT_TRUE(write_save_journal(file_of(id_of('a')), journal_of(id_of('a'), false, false, folders)));
  ASSERT_TRUE(write_save_journal(file_of(id_of('b')), journal_of(id_of('b'), true, false, folders)));
  ASSERT_TRUE(write_save_journal(file_of(id_of('c')), journal_of(id_of('c'), false, true, folders)));
  ASSERT_TRUE(write_save_journal(file_of(id_of('d')), journal_of(id_of('e'), false, false, folders)));
  ASSERT_TRUE(write_save_journal(file_of(id_of('f')), journal_of(id_of('f'), false, false, {folders[1], folders[0]})));
  write_bytes(file_of(id_of('9')), "{damaged");
  ASSERT_TRUE(write_save_journal(restores / ("restore-abandoned-" + std::string(32, 'A') + ".json"),
                                 journal_of(std::string(32, 'A'), false, false, folders)));

  const auto listed = list_abandoned_restore_records(restores, targets);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (AbandonedRestore{id_of('a'), game / (".ridod-save-" + id_of('a')) / "original"}));
  auto value = write_abandoned_restore_list(listed);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_json_text(*value).value(),
            R"([{"originalDirectory":")" + (game / (".ridod-save-" + id_of('a')) / "original").string() +
                R"(","protectionSnapshotId":")" + id_of('a') + R"("}])");
  EXPECT_EQ(write_abandoned_restore_list({listed[0], AbandonedRestore{id_of('b'), "/bad\xff/original"}}).error(),
            "path contains invalid UTF-8 characters");
  EXPECT_TRUE(list_abandoned_restore_records(dir / "none", targets).empty());
}

// A child killed at each step of the receipt write: the snapshot is never
// listed with a half receipt; either it is not listed at all or it is
// listed whole, and its neighbours are untouched.
TEST(SnapshotReceiptCrash, KilledWhileWritingListsNothingHalfWritten) {
  const std::string_view points[] = {fs::crash_durable_after_temp_synced, fs::crash_durable_after_replace, crash_receipt_pending};
  for (const auto point : points) {
    TempDir dir;
    const stdfs::path folder = dir / "snapshots";
    write_snapshot(folder, id_of('1'), Reason::manual, "2026-01-01T00:00:00+00:00", 1);
    const stdfs::path snapshot = folder / id_of('2');
    stdfs::create_directories(snapshot);
    Receipt receipt;
    receipt.reason = Reason::manual;
    receipt.created_at = "2026-01-02T00:00:00+00:00";
    receipt.tree["saves"] = Tree{};
    receipt.content_sha256 = *content_digest_of(receipt.tree);
    const auto child = testing::run_in_child([&] { return write_local_save_snapshot_record(snapshot, receipt) ? 0 : 1; },
                                             {{"RIDOD_CRASH_AT", std::string(point)}});
    EXPECT_TRUE(child.exited && child.code == platform::crash_exit_code) << point;
    EXPECT_FALSE(stdfs::exists(snapshot / "snapshot.json")) << point;
    EXPECT_FALSE(read_snapshot_record(snapshot)) << point;
    auto listed = list_snapshot_folder(folder);
    ASSERT_TRUE(listed) << point;
    ASSERT_EQ(listed->size(), 1u) << point;
    EXPECT_EQ(listed->front().snapshot_id, id_of('1')) << point;
    // Written again after the crash, the receipt commits and is listed.
    stdfs::remove(snapshot / "snapshot.pending");
    ASSERT_TRUE(write_local_save_snapshot_record(snapshot, receipt)) << point;
    EXPECT_EQ(list_snapshot_folder(folder)->size(), 2u) << point;
  }
}

TEST(ChangeEntries, ListInOrder) {
  const auto value = write_change_entry_list({{"a/b.sav", ChangeAction::replace}, {"c", ChangeAction::remove}, {"d", ChangeAction::add}});
  EXPECT_EQ(json::to_json_text(value).value(),
            R"([{"action":"replace","path":"a/b.sav"},{"action":"remove","path":"c"},{"action":"add","path":"d"}])");
}

}  // namespace
}  // namespace ridod::saves
