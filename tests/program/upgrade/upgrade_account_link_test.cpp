// The account link the previous release left cut off inside one of its
// multi-file operations (a token's publication, a withdrawal, a removed
// tool's retirement, the scan of a tool's rejection report), opened by this
// release's link store the way the next start's tick opens it.
//
// Each scenario is a local data folder of its own ("data/": the link
// record, its generation and publisher, each tool's status, owner stamp and
// rejection report) and the keyring items the cut left ("keyring/<id>",
// read back by that release's credential store). The items go back into a
// keyring of this test's own private session bus, so the program runs
// under tests/platform/secrets/with_secret_service.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "commands/account_link/link_records.hpp"
#include "commands/account_link/link_store.hpp"
#include "platform/secrets/credential_store.hpp"
#include "record_kinds.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program::upgrade_home {
namespace {

namespace stdfs = std::filesystem;
using account_link::LinkBindingState;
using account_link::ToolIds;

constexpr std::string_view keyring_service = "com.ridod.lanternhall";
constexpr std::uint64_t owner = 42;
constexpr std::string_view install_id = "0123456789abcdef0123456789abcdef";
// A time before the tokens' expiry ("2099-01-01T00:00:00Z").
constexpr std::int64_t now_s = 1767322800;
const std::string item_ids[] = {"_lanternhall", "tool-a", "tool-b"};

std::string item_account(std::string_view id) { return "RIDOD/" + std::string(id) + "/poe"; }

// What the scenarios of one cut operation hold once the tick has run: the
// tools still installed, and the link's state. A publication or a rejection
// cut off leaves the link withdrawn to pending (its new generation half
// published); a withdrawal cut off ends withdrawn, then pending: tool-a's
// report of generation 1, written before the withdrawal and still the
// link's generation, is current for the tick's scan, as it is with no cut;
// a tool's retirement cut off leaves the link bound for the tools still
// installed.
struct CutOperation {
  std::string_view folder_prefix;
  ToolIds installed;
  LinkBindingState state;
};
const CutOperation operations[] = {
    {"account_link/store-token-cut-", {"tool-a", "tool-b"}, LinkBindingState::pending},
    {"account_link/revoke-cut-", {"tool-a", "tool-b"}, LinkBindingState::pending},
    {"account_link/retire-cut-", {"tool-b"}, LinkBindingState::bound},
    {"account_link/rejections-cut-", {"tool-a", "tool-b"}, LinkBindingState::pending},
};

const CutOperation* operation_of(const std::string& folder) {
  for (const auto& op : operations) {
    if (folder.starts_with(op.folder_prefix)) return &op;
  }
  return nullptr;
}

std::string file_or_empty(const stdfs::path& path) {
  return stdfs::exists(path) ? ridod::testing::read_bytes(path) : std::string();
}

class UpgradeAccountLink : public ::testing::Test {
protected:
  void SetUp() override {
    if (ridod::testing::place_case(ridod::testing::CaseNeeds::secret_service_session) ==
        ridod::testing::CasePlace::elsewhere) {
      return;
    }
    ASSERT_NE(std::getenv("RIDOD_EXPECT_SECRET_SERVICE"), nullptr)
        << "runs under tests/platform/secrets/with_secret_service.sh";
    credentials_ = platform::CredentialStore::open_keyring_only(std::string(keyring_service));
    erase_items();
  }
  void TearDown() override { erase_items(); }

  void erase_items() {
    if (!credentials_) return;
    for (const auto& id : item_ids) (void)credentials_->erase(item_account(id));
  }

  std::optional<std::string> item(std::string_view id) {
    auto read = credentials_->read(item_account(id));
    EXPECT_TRUE(read) << "the keyring does not answer";
    return read ? *read : std::nullopt;
  }

  std::shared_ptr<platform::CredentialStore> credentials_;
};

// The store work of the first ticks after a start with the same owner
// signed in on the same installation, in the coordinator's order
// (run_link_tick): the publisher ensured, a dirty link repaired, the
// sign-in reconciled (no authorization pending, the owner and installation
// set, the tools synchronised with publication on), then, on the next
// tick, the tools' rejection reports scanned and those of the generation
// withdrawn cleared. The network steps in between (the binding check, a
// refresh) ask the maker's service, not these records.
Result<void, account_link::LinkError> run_start_tick(account_link::LinkStore& store, const ToolIds& installed) {
  RIDOD_TRY_VOID(account_link::ensure_link_publisher(store, now_s));
  RIDOD_TRY_VOID(account_link::repair_link_if_dirty(store));
  RIDOD_TRY_VOID(account_link::set_authorization_status(store, std::nullopt));
  RIDOD_TRY_VOID(account_link::set_link_owner(store, owner, std::string(install_id)));
  RIDOD_TRY_VOID(account_link::sync_link_tools(store, installed, installed, now_s, account_link::Publish::on, owner));
  const auto scan = RIDOD_TRY(account_link::consume_tool_rejections(store));
  if (scan.found) RIDOD_TRY_VOID(account_link::clear_tool_rejections(store, scan.gen));
  return ok;
}

TEST_F(UpgradeAccountLink, LinkOperationsThePreviousReleaseLeftCutOffEndPublishedOrWithdrawnAtTheNextStart) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  const auto folders = corpus_opened_by(Opening::account_link_tick);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto* op = operation_of(folder);
    ASSERT_NE(op, nullptr) << "no expectation for this folder";
    erase_items();
    ridod::testing::TempDir home;
    const auto scenario = ridod::testing::upgrade_corpus_dir() / folder;
    ridod::testing::plant_with_empty_folders(scenario / "data", home.path() / "local");
    for (const auto& id : item_ids) {
      const auto saved = scenario / "keyring" / id;
      if (stdfs::exists(saved)) {
        ASSERT_TRUE(credentials_->write(item_account(id), ridod::testing::read_bytes(saved)));
      }
    }

    account_link::LinkStore store;
    store.local = home.path() / "local";
    store.credentials = credentials_;
    {
      auto before = account_link::load_poe_account_link_state(store);
      ASSERT_TRUE(before) << "refused: " << account_link::code_wire_name(before.error().code);
      // The sign-in's reconcile finds the same owner and installation, so
      // it keeps the player's link rather than withdrawing it.
      EXPECT_EQ(before->owner, std::optional<std::uint64_t>(owner));
      EXPECT_EQ(before->install_id, std::optional<std::string>(install_id));
    }
    auto ticked = run_start_tick(store, op->installed);
    ASSERT_TRUE(ticked) << "the tick failed: " << account_link::code_wire_name(ticked.error().code);

    auto record = account_link::load_poe_account_link_state(store);
    ASSERT_TRUE(record) << account_link::code_wire_name(record.error().code);
    EXPECT_FALSE(record->dirty) << "left pending a repair";
    EXPECT_FALSE(record->invalidating);
    EXPECT_EQ(record->view.state, op->state);
    // The player's link stays theirs, with the tools still installed.
    EXPECT_EQ(record->owner, std::optional<std::uint64_t>(owner));
    for (const auto& id : op->installed) EXPECT_TRUE(record->known.contains(id)) << id << " is no longer listed";
    for (const auto& id : record->known) EXPECT_TRUE(op->installed.contains(id)) << id << " was removed, still listed";

    const auto link = store.local / "account-link";
    auto generation = account_link::read_link_record<account_link::Generation>(file_or_empty(link / "poe-generation.json"));
    ASSERT_TRUE(generation) << generation.error();
    EXPECT_EQ(generation->gen, record->gen);
    const auto publisher = account_link::read_link_record<account_link::Publisher>(file_or_empty(link / "poe-publisher.json"));
    const auto own = item("_lanternhall");
    for (const auto& id : {std::string("tool-a"), std::string("tool-b")}) {
      SCOPED_TRACE(id);
      const auto tool = store.local / "tools" / id;
      const auto tool_item = item(id);
      const auto stamp_bytes = file_or_empty(tool / "poe-link-owner.json");
      if (!stamp_bytes.empty()) {
        // No stamp names a generation other than the publisher's, and no
        // item of another generation sits where it points.
        auto stamp = account_link::read_link_record<account_link::LinkOwnerStamp>(stamp_bytes);
        ASSERT_TRUE(stamp) << stamp.error();
        ASSERT_TRUE(publisher) << "a stamp without a publisher";
        EXPECT_EQ(stamp->gen, publisher->gen);
        if (tool_item) {
          EXPECT_EQ(account_link::read_link_record<account_link::Blob>(*tool_item)->gen, stamp->gen);
        }
      }
      if (record->view.state == LinkBindingState::bound && op->installed.contains(id)) {
        ASSERT_TRUE(tool_item) << "the tool's item is gone";
        EXPECT_EQ(account_link::read_link_record<account_link::Blob>(*tool_item)->gen, record->gen);
        EXPECT_FALSE(stamp_bytes.empty()) << "the tool's owner stamp is gone";
        auto status = account_link::read_link_record<account_link::LinkStatusView>(file_or_empty(tool / "poe-link.json"));
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->gen, record->gen);
        EXPECT_EQ(status->state, LinkBindingState::bound);
      } else {
        EXPECT_FALSE(tool_item) << "an item left behind";
        EXPECT_TRUE(stamp_bytes.empty()) << "an owner stamp left behind";
      }
      // A rejection report of a generation no longer current is gone.
      if (stdfs::exists(tool / "poe-rejected.json")) {
        auto report = account_link::read_link_record<account_link::Rejected>(file_or_empty(tool / "poe-rejected.json"));
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->gen, record->gen) << "a stale rejection report stayed";
      }
    }
    if (record->view.state == LinkBindingState::bound) {
      ASSERT_TRUE(own) << "the program's own item is gone";
      EXPECT_EQ(account_link::read_link_record<account_link::Blob>(*own)->gen, record->gen);
    } else {
      EXPECT_FALSE(own) << "the program's own item of a withdrawn link stayed";
    }
  }
}

}  // namespace
}  // namespace ridod::program::upgrade_home
