// A process that ends after any step of a multi-file link operation, then
// one tick's store work (repair and tool synchronisation) in a new process:
// the new generation is fully published or the link is withdrawn, no owner
// stamp names a generation other than the publisher's, no keyring item of
// another generation sits where a stamp points, and nothing stays dirty.
//
// Every keyring call runs in a child process (the session bus connection
// does not survive a fork); the test reads the items back with secret-tool.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/account_link/link_store.hpp"
#include "link_test_support.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/own_process_case.hpp"

namespace ridod::account_link {
namespace {

using testing::ChildExit;
using testing::run_in_child;

const ToolIds both{"tool-a", "tool-b"};
constexpr std::uint64_t owner = 42;

struct Scenario {
  std::string name;
  std::vector<std::string> steps;
  // The operation that is cut short (its first argument a fresh store).
  std::function<Result<void, LinkError>(LinkStore&)> operation;
  ToolIds tools_after;  // the tools still installed for the tick
};

std::vector<std::string> named(std::string_view prefix, std::initializer_list<std::string_view> steps) {
  std::vector<std::string> out;
  for (auto step : steps) out.push_back(std::string(prefix) + std::string(step));
  return out;
}

std::vector<Scenario> scenarios() {
  return {
      {"store_link_token",
       named(crash_store_token_prefix,
             {"after-generation", "after-dirty-save", "after-publisher", "after-stamps-deleted", "after-items", "after-tools"}),
       [](LinkStore& store) { return store_link_token(store, owner, test::sample_token("access-2"), both); },
       both},
      {"revoke_link_state", named(crash_revoke_prefix, {"after-dirty-save", "after-stamps", "after-status", "after-items"}),
       [](LinkStore& store) { return revoke_link(store, LinkBindingState::none, Force::on); }, both},
      {"retire_link_tool", named(crash_retire_prefix, {"after-stamp", "after-status", "after-item", "after-rejected"}),
       [](LinkStore& store) { return sync_link_tools(store, {"tool-b"}, {"tool-b"}, 1000, Publish::on, owner); },
       {"tool-b"}},
      {"consume_tool_rejections",
       named(crash_rejections_prefix, {"after-scan", "after-dirty-save"}),
       [](LinkStore& store) -> Result<void, LinkError> {
         RIDOD_TRY(consume_tool_rejections(store));
         return ok;
       },
       both},
  };
}

class LinkCrashTest : public ::testing::Test {
protected:
  testing::TempDir home_;
  std::filesystem::path local_ = home_.path() / "local";

  void TearDown() override {
    if (testing::case_runs_elsewhere()) return;
    (void)run_in_child([this] {
      auto store = make_store();
      for (auto id : {"_lanternhall", "tool-a", "tool-b"}) (void)store->credentials->erase("RIDOD/" + std::string(id) + "/poe");
      return 0;
    });
  }

  std::unique_ptr<LinkStore> make_store() const {
    auto store = std::make_unique<LinkStore>();
    store->local = local_;
    store->credentials = platform::CredentialStore::open_keyring_only(std::string(test::service_name));
    return store;
  }

  std::string file(const std::filesystem::path& path) const {
    return std::filesystem::exists(path) ? testing::read_bytes(path) : std::string();
  }

  void check_consistent(const ToolIds& installed, const std::string& trace) {
    SCOPED_TRACE(trace);
    auto record = read_link_record<Metadata>(file(local_ / "account-link" / "poe.json"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_FALSE(record->dirty);
    EXPECT_FALSE(record->invalidating);
    auto generation = read_link_record<Generation>(file(local_ / "account-link" / "poe-generation.json"));
    ASSERT_TRUE(generation);
    EXPECT_EQ(generation->gen, record->gen);
    const auto publisher = read_link_record<Publisher>(file(local_ / "account-link" / "poe-publisher.json"));
    const auto own = test::read_item_with_secret_tool("RIDOD/_lanternhall/poe");
    for (const auto& id : {std::string("tool-a"), std::string("tool-b")}) {
      const auto folder = local_ / "tools" / id;
      const auto item = test::read_item_with_secret_tool("RIDOD/" + id + "/poe");
      const auto stamp_bytes = file(folder / "poe-link-owner.json");
      if (!stamp_bytes.empty()) {
        auto stamp = read_link_record<LinkOwnerStamp>(stamp_bytes);
        ASSERT_TRUE(stamp);
        ASSERT_TRUE(publisher) << "a stamp without a publisher: " << id;
        EXPECT_EQ(stamp->gen, publisher->gen) << id;
        if (item) {
          auto blob = read_link_record<Blob>(*item);
          ASSERT_TRUE(blob);
          EXPECT_EQ(blob->gen, stamp->gen) << id;
        }
      }
      if (record->view.state == LinkBindingState::bound && installed.contains(id)) {
        // Fully published: the tool's item, stamp and status all name the record's generation.
        ASSERT_TRUE(item) << id;
        EXPECT_EQ(read_link_record<Blob>(*item)->gen, record->gen) << id;
        EXPECT_FALSE(stamp_bytes.empty()) << id;
        EXPECT_NE(file(folder / "poe-link.json").find("\"gen\":" + std::to_string(record->gen) + ",\"state\":\"bound\""),
                  std::string::npos)
            << id;
      } else {
        EXPECT_FALSE(item) << "an item left for " << id;
        EXPECT_TRUE(stamp_bytes.empty()) << "a stamp left for " << id;
      }
    }
    if (record->view.state == LinkBindingState::bound) {
      ASSERT_TRUE(own);
      EXPECT_EQ(read_link_record<Blob>(*own)->gen, record->gen);
    } else {
      EXPECT_FALSE(own);
    }
  }
};

TEST_F(LinkCrashTest, EveryStepOfEveryOperationEndsConsistentAfterOneTick) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  for (const auto& scenario : scenarios()) {
    for (const auto& step : scenario.steps) {
      const std::string trace = scenario.name + " ended at " + step;
      std::filesystem::remove_all(local_);
      std::filesystem::create_directories(local_ / "tools" / "tool-a");
      std::filesystem::create_directories(local_ / "tools" / "tool-b");
      // A published first generation.
      ChildExit setup = run_in_child([this] {
        auto store = make_store();
        (void)store->credentials->erase("RIDOD/tool-a/poe");
        return store_link_token(*store, owner, test::sample_token("access-1"), both) ? 0 : 1;
      });
      ASSERT_TRUE(setup.exited && setup.code == 0) << trace;
      testing::write_bytes(local_ / "tools" / "tool-a" / "poe-rejected.json",
                           R"({"ver":1,"gen":1,"status":401,"at":"2027-01-01T00:00:00Z"})");
      // The operation, ended at the step.
      ChildExit cut = run_in_child(
          [this, &scenario] {
            auto store = make_store();
            return scenario.operation(*store) ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", step}});
      ASSERT_TRUE(cut.exited) << trace;
      EXPECT_EQ(cut.code, platform::crash_exit_code) << trace << ": the step was not reached";
      // One tick's store work.
      ChildExit tick = run_in_child([this, &scenario] {
        auto store = make_store();
        if (!repair_link_if_dirty(*store)) return 2;
        return sync_link_tools(*store, scenario.tools_after, scenario.tools_after, 1000, Publish::on, owner) ? 0 : 3;
      });
      ASSERT_TRUE(tick.exited && tick.code == 0) << trace << " tick code " << tick.code;
      check_consistent(scenario.tools_after, trace);
    }
  }
}

TEST_F(LinkCrashTest, WithoutACutTheNewGenerationIsFullyPublished) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  std::filesystem::create_directories(local_ / "tools" / "tool-a");
  std::filesystem::create_directories(local_ / "tools" / "tool-b");
  ChildExit done = run_in_child([this] {
    auto store = make_store();
    if (!store_link_token(*store, owner, test::sample_token("access-1"), both)) return 1;
    if (!store_link_token(*store, owner, test::sample_token("access-2"), both)) return 2;
    return repair_link_if_dirty(*store) ? 0 : 3;
  });
  ASSERT_TRUE(done.exited && done.code == 0);
  check_consistent(both, "no cut");
  EXPECT_NE(file(local_ / "account-link" / "poe.json").find(R"("state":"bound")"), std::string::npos);
  EXPECT_NE(test::read_item_with_secret_tool("RIDOD/tool-b/poe").value_or(std::string()).find(R"("gen":2,"accessToken":"access-2")"),
            std::string::npos);
}

}  // namespace
}  // namespace ridod::account_link
