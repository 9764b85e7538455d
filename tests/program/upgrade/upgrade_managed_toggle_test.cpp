// The previous release's managed toggles, cut at each of their points
// (tests/upgrade_corpus/managed/*-toggle-cut-*): a pbz item disabled
// through the engine's transaction, and a GTA6 plug-in file renamed in its
// vantle folder, each with its task row left "writing". Each scenario is a
// home of its own (its own task journal), planted where its records name
// it, and opened twice by this release's managed service as the program
// opens it: first at a start with no page of the game mounted (the
// installation is found only through its journal, if any), then once the
// game's page is mounted and the installation is found by its id. The mod
// must stay wholly enabled or wholly disabled, byte for byte, throughout;
// once the page is there no row is left open and the mod is still listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blocks/foundation/task_kinds.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/json/json.hpp"
#include "games/slots/gta6_slots.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using managed::ManagedServiceHooks;
using payload::TaskError;
using Status = payload::ManagedTaskStatus;
using namespace upgrade_home;

// How the cut left the mod, and how its row must end once settled.
enum class Toggled : std::uint8_t { not_yet, done };

struct ToggleCut {
  std::string scenario;
  bool gta6 = false;
  Toggled toggled = Toggled::not_yet;
};

// The files each toggle moves, with the bytes the previous release wrote:
// the pbz item "base" (and "addon", which needs it) in the pak mods folder,
// or the GTA6 plug-in "a.asi" of the slot's "Vantle/mods".
struct ModFile {
  std::string enabled;
  std::optional<std::string> disabled;  // the name it has while disabled
  std::string bytes;
};

const std::vector<ModFile>& pbz_files() {
  static const std::vector<ModFile> files = {
      {"game/VevidovORO/Content/Paks/~mods/base.pak", std::nullopt, "base bytes"},
      {"game/VevidovORO/Content/Paks/~mods/addon.pak", std::nullopt, "addon bytes"}};
  return files;
}

const std::vector<ModFile>& gta6_files() {
  static const std::vector<ModFile> files = {
      {"game-RIDOD/Vantle/mods/a.asi", "game-RIDOD/Vantle/mods/a.asi.disabled", "plug-in a"},
      // The player's own disabled plug-in, which no toggle touched.
      {"game-RIDOD/Vantle/mods/Effects.ASI.DISABLED", "game-RIDOD/Vantle/mods/Effects.ASI.DISABLED", "effects"}};
  return files;
}

const std::vector<ToggleCut>& toggle_cuts() {
  static const std::vector<ToggleCut> cuts = {
      {"pbz-toggle-cut-toggle-recorded", false, Toggled::not_yet},
      {"pbz-toggle-cut-toggle-before-outcome", false, Toggled::done},
      {"gta6-toggle-cut-toggle-recorded", true, Toggled::not_yet},
      {"gta6-toggle-cut-toggle-before-rename", true, Toggled::not_yet},
      {"gta6-toggle-cut-toggle-after-rename", true, Toggled::done},
      {"gta6-toggle-cut-toggle-before-outcome", true, Toggled::done},
  };
  return cuts;
}

stdfs::path scenario_home(const std::string& scenario) { return ridod::testing::upgrade_corpus_games() / scenario; }

// Whether every file of the toggle is wholly under one of its names with
// the bytes it had: "enabled" or "disabled"; anything else is named.
std::string toggle_state_on_disk(const ToggleCut& cut) {
  const auto home = scenario_home(cut.scenario);
  std::set<std::string> states;
  for (const auto& file : cut.gta6 ? gta6_files() : pbz_files()) {
    const bool on = stdfs::exists(home / file.enabled);
    const bool off = file.disabled ? stdfs::exists(home / *file.disabled) : false;
    if (file.disabled && *file.disabled == file.enabled) {
      // A file no toggle moves: it must stay as it was.
      if (!on || ridod::testing::read_bytes(home / file.enabled) != file.bytes) return "the player's file changed";
      continue;
    }
    if (on && off) return file.enabled + " under both names";
    if (on || off) {
      const auto& name = on ? file.enabled : *file.disabled;
      if (ridod::testing::read_bytes(home / name) != file.bytes) return name + " changed";
    }
    states.insert(on ? "enabled" : "disabled");
  }
  if (states.size() != 1) return "half enabled";
  return *states.begin();
}

managed::ManagedInstallContext pbz_context(const std::string& scenario) {
  managed::Layout layout;
  layout.root = ridod::testing::corpus_game_root(scenario).string();
  const auto id = ridod::testing::corpus_install_id(scenario);
  return managed::ManagedInstallContext{managed::InstallScope{"pbz", id, layout.root},
                                        managed::managed_install_folder(scenario_home(scenario) / "data", layout, id),
                                        layout};
}

// Whether the game's page is mounted: the program finds an installation
// by its id only through the mounted page; with none it answers
// "unavailable".
enum class PageMounted : std::uint8_t { no, yes };

ManagedServiceHooks hooks_of(const ToggleCut& cut, PageMounted page) {
  const auto home = scenario_home(cut.scenario);
  const auto root = ridod::testing::corpus_game_root(cut.scenario);
  const auto id = ridod::testing::corpus_install_id(cut.scenario);
  ManagedServiceHooks hooks;
  hooks.find_install_root = [root, id, page](const payload::Scope& scope) -> Result<stdfs::path, TaskError> {
    if (page == PageMounted::no) return fail(TaskError::unavailable);
    if (scope.install != id) return fail(TaskError::not_installed);
    return root;
  };
  hooks.game_idle = [](const managed::ManagedInstallContext&) { return true; };
  // As the program builds it: the bindings in the local data folder, the
  // slot beside the game folder.
  hooks.slot_context = [home, id](const stdfs::path& game_root, const std::string&) {
    return games::build_slot_context(home / "data", home / "LocalAppData", game_root, id,
                                     games::slot_build_of(fs::app_identifier));
  };
  hooks.running_programs = [] { return std::optional(std::vector<stdfs::path>{}); };
  return hooks;
}

std::vector<blocks::ManagedStore::Listing> rows_of(managed::ManagedService& service) {
  auto rows = service.store->list_rows();
  EXPECT_TRUE(rows) << "the task journal";
  return rows ? *rows : std::vector<blocks::ManagedStore::Listing>{};
}

bool is_open(Status status) {
  return status == Status::writing || status == Status::queued || status == Status::recovery_pending;
}

json::Value request_of(std::string_view name, json::Object args) {
  json::Object request;
  request.insert_or_assign("name", json::Value(std::string(name)));
  request.insert_or_assign("args", json::Value(std::move(args)));
  return json::Value(std::move(request));
}

// The page's list of the installation's mods, as the page reads it: each
// item (pbz) or plug-in file (GTA6) with its state.
std::set<std::string> listed_mods(managed::ManagedService& service, const ToggleCut& cut) {
  payload::Binding binding;
  binding.scope.account = 7;
  binding.scope.game = cut.gta6 ? "gta6" : "pbz";
  binding.scope.install = ridod::testing::corpus_install_id(cut.scenario);
  binding.login = 1;
  binding.host_instance = "host";
  binding.release_id = "release-1";
  const auto permit = std::make_shared<blocks::PagePermit>();
  const managed::ManagedAdmit admit = [&](payload::PermissionGroup group) -> Result<managed::ManagedAdmission, TaskError> {
    return managed::ManagedAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group}, [] { return true; }};
  };
  std::set<std::string> out;
  auto answer = managed::dispatch_managed_block_call(
      service, admit,
      request_of("managed.mods", json::Object{{"installId", json::Value(*binding.scope.install)}}));
  EXPECT_TRUE(answer) << (answer ? std::string() : json::to_text(answer.error()));
  if (!answer) return out;
  for (const auto& row : answer->as_object().find("items")->as_array()) {
    const auto& item = row.as_object();
    const auto* id = item.find("itemId");
    const auto name = id != nullptr && id->is_string()
                          ? id->as_string()
                          : item.find("location")->as_object().find("relativePath")->as_string();
    out.insert(name + " " + item.find("state")->as_string());
  }
  return out;
}

TEST(UpgradeManagedToggle, TheTableNamesEveryToggleCutOfTheCorpus) {
  std::set<std::string> table;
  for (const auto& cut : toggle_cuts()) table.insert("managed/" + cut.scenario);
  const auto opened = corpus_opened_by(Opening::managed_toggle_settle);
  EXPECT_EQ(std::set<std::string>(opened.begin(), opened.end()), table);
}

TEST(UpgradeManagedToggle, ToggleCutsThePreviousReleaseLeftEndWhollyOnOrOffWithTheModStillListed) {
  for (const auto& cut : toggle_cuts()) {
    SCOPED_TRACE(cut.scenario);
    ridod::testing::CorpusLock lock;
    ridod::testing::plant_with_empty_folders(ridod::testing::upgrade_corpus_dir() / "managed" / cut.scenario,
                                             scenario_home(cut.scenario));
    stdfs::create_directories(scenario_home(cut.scenario) / "LocalAppData");
    const auto as_cut = cut.toggled == Toggled::done ? "disabled" : "enabled";
    ASSERT_EQ(toggle_state_on_disk(cut), as_cut) << "the scenario as the previous release left it";
    {
      // The row the cut left, read by the task store alone.
      auto store = blocks::open_managed_store(scenario_home(cut.scenario) / "data");
      ASSERT_TRUE(store) << "the task journal";
      auto journal = (*store)->list_rows();
      ASSERT_TRUE(journal);
      ASSERT_EQ(journal->size(), 1u);
      ASSERT_EQ(journal->front().snapshot.state.status, Status::writing);
    }

    // The program's start: no page mounted yet.
    {
      auto service = managed::open_managed_service(scenario_home(cut.scenario) / "data", hooks_of(cut, PageMounted::no));
      ASSERT_TRUE(service) << "the managed service started over the old home";
      (void)managed::drive_managed_tasks(**service);
      EXPECT_EQ(toggle_state_on_disk(cut), as_cut) << "the start changed the player's mod";
      const auto rows = rows_of(**service);
      ASSERT_EQ(rows.size(), 1u) << "the toggle's row";
    }

    // The game's page mounted: the installation is found, the row settled.
    auto service = managed::open_managed_service(scenario_home(cut.scenario) / "data", hooks_of(cut, PageMounted::yes));
    ASSERT_TRUE(service);
    (void)managed::drive_managed_tasks(**service);
    EXPECT_EQ(toggle_state_on_disk(cut), as_cut) << "neither wholly enabled nor wholly disabled";
    const auto rows = rows_of(**service);
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows.front();
    EXPECT_FALSE(is_open(row.snapshot.state.status)) << json::to_text(*payload::snapshot_to_value(row.snapshot));
    if (!cut.gta6) {
      // The engine's own record of the toggle says how it ended.
      EXPECT_EQ(row.snapshot.state.status, cut.toggled == Toggled::done ? Status::succeeded : Status::failed)
          << json::to_text(*payload::snapshot_to_value(row.snapshot));
      const auto context = pbz_context(cut.scenario);
      EXPECT_FALSE(stdfs::exists(context.install_dir / "active.json")) << "a journal left unsettled";
      auto state = managed::load_managed_install_state(context);
      ASSERT_TRUE(state) << "refused: " << managed::describe(state.error());
      auto damaged = managed::fingerprint_unverified_install_state(context);
      ASSERT_TRUE(damaged);
      EXPECT_FALSE(*damaged) << "offered as damaged";
      EXPECT_EQ(state->disabled_mods.size(), cut.toggled == Toggled::done ? 2u : 0u) << "the disabled items' records";
      const std::string shown = cut.toggled == Toggled::done ? "disabled" : "enabled";
      EXPECT_EQ(listed_mods(**service, cut), (std::set<std::string>{"addon " + shown, "base " + shown}))
          << "the player's mods";
    } else {
      const std::string a = cut.toggled == Toggled::done ? "a.asi.disabled disabled" : "a.asi enabled";
      EXPECT_EQ(listed_mods(**service, cut), (std::set<std::string>{a, "Effects.ASI.DISABLED disabled"}))
          << "the player's plug-ins";
    }
  }
}

}  // namespace
}  // namespace ridod::program
