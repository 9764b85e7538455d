// The snapshot writer with the stand-in save tool on real folders: a
// committed snapshot and its receipt, and one fault of the tool per case,
// each leaving no snapshot folder behind.
#include "saves/snapshot/snapshot_writer.hpp"

#include <gtest/gtest.h>

#include "saves/tool/save_tool_answers.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

const std::string snapshot_op = "0f0e0d0c0b0a09080706050403020100";

SaveToolHandle stand_in_tool() {
  auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
  EXPECT_TRUE(file);
  return SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
}

struct Saves {
  TempDir dir;
  stdfs::path snapshots = dir / "snapshots";
  SnapshotRequest request;

  Saves() {
    write_bytes(dir / "live" / "storage" / "profile.bin", "profile");
    write_bytes(dir / "live" / "data" / "slot[1]" / "save.dat", "save data");
    write_bytes(dir / "live" / "data" / "empty.dat", "");
    stdfs::create_directories(snapshots);
    request.game_key = "gta6";
    // The declaration lists "storage" before "data".
    request.members = {{"storage", dir / "live" / "storage"}, {"data", dir / "live" / "data"}};
    request.require_all_members = true;
    request.snapshots_folder = snapshots;
    request.snapshot_id = snapshot_op;
    request.tool_time_limit = 60s;
  }
  stdfs::path folder() const { return snapshots / snapshot_op; }
};

TEST(SnapshotWriter, CommitsAProvedSnapshotForMembersInDeclarationOrder) {
  Saves saves;
  const auto tool = stand_in_tool();
  auto written = write_save_snapshot(saves.request, tool);
  ASSERT_TRUE(written) << written.error().detail;
  const auto* receipt = std::get_if<Receipt>(&*written);
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->reason, Reason::manual);
  ASSERT_TRUE(receipt->backup_id);
  EXPECT_TRUE(is_save_tool_backup_name(*receipt->backup_id));
  EXPECT_EQ(file_count_of(receipt->tree), 3u);
  // Exactly the receipt and the archive remain.
  std::set<std::string> left;
  for (const auto& e : stdfs::directory_iterator(saves.folder())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"snapshot.json", "archive"}));
  auto read = read_snapshot_record(saves.folder());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *receipt);
  // The receipt's text is the canonical one.
  auto text = write_receipt_text(*receipt);
  ASSERT_TRUE(text);
  EXPECT_EQ(read_bytes(saves.folder() / "snapshot.json"), *text);
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_TRUE(text->starts_with(R"({"reason":"manual","createdAt":")"));
}

TEST(SnapshotWriter, ToolFaultsFailAndLeaveNoFolder) {
  struct Row {
    const char* fault;
    SaveErrorKind kind;
  };
  const Row rows[] = {
      {"diff", SaveErrorKind::integrity},    {"two", SaveErrorKind::integrity},
      {"extra", SaveErrorKind::integrity},   {"missing", SaveErrorKind::integrity},
      {"ignored", SaveErrorKind::integrity}, {"failed", SaveErrorKind::integrity},
      {"size", SaveErrorKind::integrity},    {"skip-redirect", SaveErrorKind::integrity},
      {"exit1", SaveErrorKind::integrity},   {"big", SaveErrorKind::integrity},
      {"hang", SaveErrorKind::io},
  };
  for (const auto& row : rows) {
    Saves saves;
    if (std::string_view(row.fault) == "hang") saves.request.tool_time_limit = 3s;
    ScopedEnv fault("STAND_IN_FAULT", row.fault);
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written) << row.fault;
    EXPECT_EQ(written.error().kind, row.kind) << row.fault << ": " << written.error().detail;
    EXPECT_FALSE(stdfs::exists(saves.folder())) << row.fault;
  }
}

TEST(SnapshotWriter, SaveTouchedMidRunIsChangedAndNoFolderIsLeft) {
  Saves saves;
  ScopedEnv fault("STAND_IN_FAULT", "touch");
  ScopedEnv touched("STAND_IN_TOUCH", (saves.dir / "live" / "storage" / "profile.bin").c_str());
  const auto tool = stand_in_tool();
  auto written = write_save_snapshot(saves.request, tool);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, SaveErrorKind::source_changed);
  EXPECT_FALSE(stdfs::exists(saves.folder()));
}

TEST(SnapshotWriter, PresenceRulesAndUnchangedContent) {
  {
    // Members that exist but hold no file: committed without a tool run
    // (the tool would fail every run here).
    Saves saves;
    stdfs::remove_all(saves.dir / "live");
    stdfs::create_directories(saves.dir / "live" / "storage");
    stdfs::create_directories(saves.dir / "live" / "data" / "sub");
    ScopedEnv fault("STAND_IN_FAULT", "exit1");
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(written) << written.error().detail;
    const auto& receipt = std::get<Receipt>(*written);
    EXPECT_FALSE(receipt.backup_id);
    EXPECT_FALSE(receipt.archive_sha256);
    EXPECT_TRUE(stdfs::is_empty(saves.folder() / "archive"));
  }
  {
    Saves saves;
    stdfs::remove_all(saves.dir / "live");
    const auto tool = stand_in_tool();
    auto none = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, SaveErrorKind::not_created);
    EXPECT_FALSE(stdfs::exists(saves.folder()));
    saves.request.reason = Reason::post_exit;
    auto skipped = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(*skipped));
    saves.request.reason = Reason::pre_restore;
    auto protection = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(protection) << protection.error().detail;
  }
  {
    Saves saves;
    stdfs::remove_all(saves.dir / "live" / "storage");
    const auto tool = stand_in_tool();
    auto half = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().kind, SaveErrorKind::missing_pair);
  }
  {
    Saves saves;
    const auto tool = stand_in_tool();
    RootTreeMap tree{{"data", *collect_save_tree_entries(saves.dir / "live" / "data", SaveWalkMode::transient_skipped)},
                     {"storage", *collect_save_tree_entries(saves.dir / "live" / "storage", SaveWalkMode::transient_skipped)}};
    saves.request.reason = Reason::automatic;
    saves.request.previous_content_sha256 = *content_digest_of(tree);
    auto same = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(same) << same.error().detail;
    EXPECT_TRUE(std::holds_alternative<SnapshotUnchanged>(*same));
    EXPECT_FALSE(stdfs::exists(saves.folder()));
  }
}

TEST(SnapshotReceipt, ReaderRefusesBrokenInvariants) {
  Receipt r;
  r.created_at = "2026-01-02T03:04:05.123+00:00";
  r.tree = {{"m", std::nullopt}};
  r.content_sha256 = *content_digest_of(r.tree);
  auto text = write_receipt_text(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"reason":"manual","createdAt":"2026-01-02T03:04:05.123+00:00","backupId":null,)"
                   R"("archiveSha256":null,"contentSha256":")" + r.content_sha256 + R"(","tree":{"m":null}})");
  EXPECT_TRUE(parse_receipt_text(*text));
  const auto with = [&](std::string from, std::string to) {
    std::string t = *text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_EQ(parse_receipt_text(with("\"manual\"", "\"post-exit-local-only\""))->reason, Reason::automatic);
  for (const auto& bad : {with("\"manual\"", "\"later\""), with(r.content_sha256, std::string(64, '0')),
                          with("\"backupId\":null", "\"backupId\":\"b.zip\""), with("{\"reason\"", "{\"x\":1,\"reason\""),
                          with("\"tree\"", "\"liveAutomatic\":false,\"tree\"")})
    EXPECT_FALSE(parse_receipt_text(bad)) << bad;
  std::string padded = *text + std::string(receipt_cap - text->size(), ' ');
  EXPECT_TRUE(parse_receipt_text(padded));
  EXPECT_FALSE(parse_receipt_text(padded + " "));
}

}  // namespace
}  // namespace ridod::saves
