// A GTA6 plug-in change the previous release left unfinished, with the
// player's copy of the same mod in the game's per-user "vantle/mods" (the
// Wine prefix's LocalAppData): the previous release planned it without
// looking there, and the game started after its file was swapped, so the
// journal stayed. The program starts again with the prefix folder handed
// to the service, as the program's `local_app_data` hook hands it, and the
// task row's own recovery must settle the journal: the plug-in back at its
// old bytes, the row no longer open, nothing of the installation refused
// as busy afterwards. The roads that settle such a journal without a row
// (the start-up pass, the launch's check) must settle it alike.
#include <gtest/gtest.h>

#include "gta6_fixture.hpp"
#include "managed_request.hpp"

#include "../managed/managed_fixture.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "core/json/json.hpp"

namespace ridod::managed {
// Named apart: the unity build joins this file with others whose own
// helpers bear the same names.
namespace prefix_recovery_test {
namespace {

using frame_testing::Page;
using ridod::testing::read_bytes;
using ridod::testing::write_bytes;
using testing::FixtureInstall;
using Status = payload::ManagedTaskStatus;

constexpr std::string_view plugin = FixtureInstall::plugin_path;

// The change the previous release confirmed: an update of the plug-in, or
// its removal.
enum class Change : std::uint8_t { update, removal };

// A GTA6 installation with the plug-in "foo" 1.0 ("one") installed, and the
// player's own copy of the mod in the prefix's "vantle/mods".
struct PrefixRoad {
  FixtureInstall game{FixtureInstall::Game::gta6};
  std::filesystem::path prefix_local = game.home() / "prefix" / "drive_c" / "users" / "player" / "AppData" / "Local";
  ManagedPlannedItem next_item;
  Change change;
  Page page{"gta6", "install-1"};

  explicit PrefixRoad(Change which) : change(which) {
    auto first = game.write_plugin_item("1.0", "one");
    EXPECT_TRUE(game.apply({first}, FixtureInstall::select({first}), "op-0"));
    next_item = game.write_plugin_item("2.0", "two");
    write_bytes(prefix_local / "vantle" / "mods" / "Foo" / "foo.dll", "the player's copy");
  }

  std::filesystem::path plugin_file() const { return game.game_file(plugin); }

  // The service as the program builds it; `prefix` says whether its
  // LocalAppData hook names the prefix (the previous release looked at no
  // such folder). `idle` is the game-idle test.
  std::shared_ptr<ManagedService> open(bool prefix, std::function<bool()> idle) const {
    ManagedServiceHooks hooks;
    const auto root = game.root();
    hooks.find_install_root = [root](const Scope&) -> Result<std::filesystem::path, TaskError> { return root; };
    hooks.plan = [item = next_item, which = change](const ManagedInstallContext&, const transfer::Request&,
                                                    const PlanCaller&) -> Result<PlannedOperation, TaskError> {
      if (which == Change::removal) return PlannedOperation{};
      return PlannedOperation{{item}, FixtureInstall::select({item}), {}};
    };
    hooks.game_idle = [idle = std::move(idle)](const ManagedInstallContext&) { return idle(); };
    if (prefix) {
      hooks.local_app_data = [folder = prefix_local]() -> std::optional<std::filesystem::path> { return folder; };
    }
    auto service = open_managed_service(game.home() / "data", std::move(hooks));
    EXPECT_TRUE(service);
    return service ? *service : nullptr;
  }

  Result<json::Value, json::Value> preview(ManagedService& service) const {
    json::Object args;
    args.insert_or_assign("installId", json::Value("install-1"));
    args.insert_or_assign("intent", json::Value(change == Change::removal ? "restore" : "install"));
    args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("foo")}));
    return dispatch_managed_block_call(service, page.admit(), managed_request("managed.preview", args));
  }

  // Previews and confirms the change, as the page does.
  void confirm(ManagedService& service) const {
    auto previewed = preview(service);
    ASSERT_TRUE(previewed) << json::to_text(previewed.error());
    ASSERT_NE(previewed->as_object().find("planId"), nullptr) << json::to_text(*previewed);
    json::Object apply_args;
    apply_args.insert_or_assign("planId", *previewed->as_object().find("planId"));
    apply_args.insert_or_assign("requestId", json::Value("request-1"));
    auto confirmed = dispatch_managed_block_call(service, page.admit(), managed_request("managed.apply", apply_args));
    ASSERT_TRUE(confirmed) << json::to_text(confirmed.error());
  }

  // The previous release's write: planned without the prefix, the game
  // started once the plug-in's file changed, so the write stopped and its
  // rollback waited for the game; the journal stays.
  void leave_journal() const {
    const auto file = plugin_file();
    const auto untouched = [file] { return std::filesystem::exists(file) && read_bytes(file) == "one"; };
    auto service = open(false, untouched);
    ASSERT_TRUE(service);
    confirm(*service);
    (void)drive_managed_tasks(*service);
    ASSERT_TRUE(std::filesystem::exists(game.context().install_dir / "active.json"));
    ASSERT_TRUE(std::filesystem::exists(game.context().install_dir / "active.progress"));
    ASSERT_FALSE(untouched()) << "the plug-in changed before the game started";
  }

  // What the player relies on once the journal settled.
  void check_settled(ManagedService& service) const {
    EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "active.json"));
    ASSERT_TRUE(std::filesystem::exists(plugin_file()));
    EXPECT_EQ(read_bytes(plugin_file()), "one");
    auto state = load_managed_install_state(game.context());
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_EQ(state->last_operation, "op-0");
    // The player's copy is theirs.
    EXPECT_EQ(read_bytes(prefix_local / "vantle" / "mods" / "Foo" / "foo.dll"), "the player's copy");
    auto rows = service.store->list_rows();
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
      const auto status = row.snapshot.state.status;
      EXPECT_NE(status, Status::writing);
      EXPECT_NE(status, Status::recovery_pending);
    }
    auto unfinished = list_unfinished_installs(game.home() / "data");
    ASSERT_TRUE(unfinished);
    EXPECT_TRUE(unfinished->empty());
    // Nothing refused as an unfinished change: a removal of the plug-in
    // plans again.
    auto again = compute_managed_change(game.context(), {}, {}, {}, false, false);
    EXPECT_TRUE(again) << describe(again.error());
  }
};

// The roads that recover a journal: the worker's pass over the row that
// owns it, the start-up pass over a journal no row owns (its task journal
// lost), and the page's next read of the installation.
enum class Road : std::uint8_t { row_pass, start_up_pass, page_read };

TEST(ManagedPrefixRecovery, EveryRoadPutsThePlugInBackBesideThePlayersCopyInThePrefix) {
  struct Case {
    std::string name;
    Road road;
  };
  const std::vector<Case> cases = {
      {"the row's pass", Road::row_pass},
      {"the start-up pass", Road::start_up_pass},
      {"the page's read", Road::page_read},
  };
  for (const auto& c : cases) {
    for (const auto change : {Change::update, Change::removal}) {
      SCOPED_TRACE(c.name + (change == Change::update ? ", update" : ", removal"));
      PrefixRoad road(change);
      road.leave_journal();
      if (::testing::Test::HasFatalFailure()) return;
      if (c.road == Road::start_up_pass) {
        std::filesystem::remove(road.game.home() / "data" / std::string(managed_tasks_journal));
      }
      auto service = road.open(true, [] { return true; });
      ASSERT_TRUE(service);
      if (c.road == Road::page_read) {
        // What the page is answered once the journal settled is the plan's
        // business (an update beside the player's copy is blocked).
        (void)road.preview(*service);
      } else {
        (void)drive_managed_tasks(*service);
      }
      road.check_settled(*service);
    }
  }
}

}  // namespace
}  // namespace prefix_recovery_test
}  // namespace ridod::managed
