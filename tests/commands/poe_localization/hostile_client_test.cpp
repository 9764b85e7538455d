// Hostile and broken clients: every flow answers with a kinded or plain
// text and writes nothing into the game folder.
#include <gtest/gtest.h>

#include "commands/poe_localization/localization_status.hpp"
#include "commands/poe_localization/staged_client.hpp"
#include "commands/poe_localization/localization_fixture.hpp"
#include "support/planted_fifo.hpp"

namespace ridod::poe_localization::test {
namespace {

// Damages a healthy fixture client on disk and checks that planning and status refuse it with the
// expected text, leaving the folder and the ledger path untouched. The base fixture writes the
// healthy client before each test, and the table test writes it again before each case. The
// remaining tests put a FIFO in place of the index, pass a file as the client root, and check
// installation receipts and single file records that do not hold.
class HostileClient : public LocalizationHome {};

TEST_F(HostileClient, BrokenClientsAreRefusedWithTheirText) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"garbage index", [&] { testing::write_bytes(index_file(), std::string(100, 'x')); }, "游戏压缩格式不支持: "},
      {"truncated index",
       [&] {
         auto bytes = read_text(index_file());
         stdfs::remove(index_file());
         testing::write_bytes(index_file(), bytes.substr(0, bytes.size() / 2));
       },
       "游戏压缩格式不支持: "},
      {"no Languages table",
       [&] {
         stdfs::remove_all(client());
         auto description = client_description();
         // The fixture description lists "Data/Languages.dat" first in its only bundle, so erasing
         // the first file removes exactly the language table. Reordering that list would make this
         // case remove something else.
         description.bundles[0].files.erase(description.bundles[0].files.begin());
         fixture::write_client(client(), description);
       },
       "语言表结构不支持: Languages absent"},
      {"unknown Languages layout",
       [&] {
         stdfs::remove_all(client());
         fixture::write_client(client(), client_description(Bytes{1, 2, 3}));
       },
       "语言表结构不支持: "},
      {"linked Bundles2",
       [&] {
         // The bundle folder stays complete and readable behind the link, so the link itself is
         // the only thing left to refuse.
         stdfs::rename(client() / "Bundles2", home_ / "elsewhere");
         stdfs::create_directory_symlink(home_ / "elsewhere", client() / "Bundles2");
       },
       "路径含 reparse point"},
      {"index is a folder",
       [&] {
         stdfs::remove(index_file());
         stdfs::create_directory(index_file());
       },
       "文件超过上限或不是普通文件"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(client());
    // Removing the client deletes the link but not the folder it points to. A leftover "elsewhere"
    // would get in the way of a later rename to that name.
    stdfs::remove_all(home_ / "elsewhere");
    fixture::write_client(client(), client_description());
    c.spoil();
    // The snapshot is taken after the damage, so a difference at the end can only come from the
    // planning or status calls.
    const auto before = snapshot_tree(client());
    auto ledger = load_ledger();
    auto plan = prepare(ledger, Language::zh_tw, {}, std::string(64, 'h'));
    ASSERT_FALSE(plan) << c.name;
    EXPECT_TRUE(plan.error().starts_with(c.expected_start)) << c.name << ": " << plan.error();
    auto status = client_localization_status(client(), ledger, {}, "now");
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().starts_with(c.expected_start)) << c.name << ": " << status.error();
    EXPECT_EQ(snapshot_tree(client()), before) << c.name;
    EXPECT_FALSE(stdfs::exists(ledger_path())) << c.name;
  }
}

TEST_F(HostileClient, AFifoIndexDoesNotHoldTheWorker) {
  // A FIFO cannot be created over an existing name, so the real index has to go first.
  stdfs::remove(index_file());
  testing::PlantedFifo fifo(index_file());
  auto ledger = load_ledger();
  auto status = fifo.call_before_deadline("status", [&] { return client_localization_status(client(), ledger, {}, "now"); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "文件超过上限或不是普通文件");
}

TEST_F(HostileClient, AFileIsNoClientFolder) {
  testing::write_bytes(home_ / "file", "x");
  auto view = open_staged_client(home_ / "file", {}, poe_bundle::poe1_read_limits);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "游戏压缩格式不支持: client root is not a directory");
  auto receipt = Receipt{};
  receipt.committed = true;
  auto ledger = load_ledger();
  auto bytes = read_text(index_file());
  // The index is parsed from the undamaged client, so the refusals that follow rest on the receipt
  // and the ledger and not on the index.
  auto index = load_index_from_bytes(client(), Bytes(bytes.begin(), bytes.end()), poe_bundle::poe1_read_limits);
  ASSERT_TRUE(index);
  auto untracked = verify_installed_localization(canonical_client(), ledger, receipt, *index);
  ASSERT_FALSE(untracked);
  EXPECT_EQ(untracked.error(), "旧汉化需要先还原: uncommitted or untracked installation");
  // The first refusal had a committed receipt that the fresh ledger does not know. Clearing the
  // flag now covers the uncommitted receipt, which gets the same text.
  receipt.committed = false;
  untracked = verify_installed_localization(canonical_client(), ledger, receipt, *index);
  ASSERT_FALSE(untracked);
  EXPECT_EQ(untracked.error(), "旧汉化需要先还原: uncommitted or untracked installation");
}

TEST_F(HostileClient, FileRecordsAreCheckedBySizeFirst) {
  const Bytes content{'a', 'b'};
  // The digest is right and only the size is wrong, 1 for two bytes of content, so nothing but the
  // size comparison can refuse this record. Setting the size to 2 is enough to make it pass.
  Payload record{"Data/X.dat", 1, localization_sha256_hex(content), std::nullopt};
  auto checked = verify_file_record(content, record);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "汉化写入校验失败: Data/X.dat");
  record.size = 2;
  EXPECT_TRUE(verify_file_record(content, record));
}

}  // namespace
}  // namespace ridod::poe_localization::test
