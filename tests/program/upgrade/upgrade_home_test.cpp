// A player upgrades with the previous release's data folder in place, some
// of it left mid-operation by a crash. The home is built from
// tests/upgrade_corpus (the previous release's own bytes), the whole
// program is opened over it with its commands and every setup step, and
// each record is then read back with the program's own readers: nothing
// set aside, refused as damaged or left pending, every file a journal
// names wholly old or wholly new, and the player's mods and cloud records
// still there.
//
// `record_kinds` is the one table of the stored record kinds the program
// reads. A kind whose previous-release files are not yet in the corpus is
// listed with the reason; every other kind must have files in the corpus,
// and every corpus folder must belong to a kind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/mod_list.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "core/crypto/sha256.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "games/slots/gta6_slots.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::upgrade_corpus_dir;

struct RecordKind {
  std::string kind;
  // Folders of the corpus holding the kind's files; none while pending.
  std::vector<std::string> corpus;
  // Why the kind has no previous-release file yet.
  std::string pending;
};

const std::vector<RecordKind>& record_kinds() {
  static const std::vector<RecordKind> kinds = {
      {"managed transaction journal, cut at each crash point of the previous release",
       {"managed/pbz-cut-after-journal", "managed/pbz-cut-after-attempted-0", "managed/pbz-cut-after-temp-flush-1",
        "managed/pbz-cut-after-replace-1", "managed/pbz-cut-after-commit", "managed/pbz-cut-cleanup-after-temps"},
       {}},
      {"managed transaction journal (GTA6) naming a path today's rules protect",
       {"managed/gta6-cut-options", "managed/gta6-cut-data", "managed/gta6-cut-plugin"},
       {}},
      {"managed state (ledger.json, initialized, backup blobs)", {"managed/pbz-installed"}, {}},
      {"managed state with a reference the previous release's removal left", {"managed/pbz-removal-chain"}, {}},
      {"managed state (GTA6) with a disabled mod that is no plug-in", {"managed/gta6-disabled-core"}, {}},
      {"cloud automatic-backup progress (progress.json)",
       {"cloud/upload-failed", "cloud/upload-published", "cloud/exit-noted"},
       {}},
      {"cloud upload queue", {"cloud/upload-failed"}, {}},
      {"community mods state (mods/state.json)", {"community_mods/installed"}, {}},
      {"consent files (consent-state.json, consent.json)", {"consent/accepted"}, {}},
      {"managed rollback receipt (recovered.json)", {"managed/pbz-rollback-kept"}, {}},
      {"managed retained artifact records (retained-mods/)", {}, "written by the service's retention, not by the engine the generator ran; not yet generated"},
      {"managed task rows", {}, "the task store's rows need the service's confirmation road; not yet generated"},
      {"GTA6 slot marker, binding and declined marker", {"slots/gta6-claimed"}, {}},
      {"local save receipts, journals, restore journals and task rows", {}, "the save store's writers need the save tool; not yet generated"},
      {"pending automatic backups", {}, "not yet generated"},
      {"cloud upload staging journal (upload.json)", {}, "needs a staged upload of a snapshot; not yet generated"},
      {"install ledger (install_ledger.json, roaming folder)", {"install_ledger/poe-and-mods"}, {}},
      {"localization facts and ledgers", {}, "not yet generated"},
      {"account-link records", {}, "they hold a credential's envelope; not yet generated"},
      {"caches and their indexes (exe digests, catalogue, player mod configs)", {}, "not yet generated"},
      {"resumable download checkpoints", {}, "not yet generated"},
  };
  return kinds;
}

// The game folder the slot records were written for.
stdfs::path slot_game_root() { return ridod::testing::upgrade_corpus_games() / "gta6-slot" / "game"; }

bool holds_a_file(const stdfs::path& folder) {
  if (!stdfs::is_directory(folder)) return false;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) return true;
  }
  return false;
}

TEST(UpgradeHome, EveryRecordKindTheProgramReadsHasThePreviousReleasesFilesInTheCorpus) {
  std::set<std::string> named;
  for (const auto& row : record_kinds()) {
    SCOPED_TRACE(row.kind);
    if (row.corpus.empty()) {
      EXPECT_FALSE(row.pending.empty()) << "a kind without files says why";
      continue;
    }
    EXPECT_TRUE(row.pending.empty());
    for (const auto& folder : row.corpus) {
      EXPECT_TRUE(holds_a_file(upgrade_corpus_dir() / folder)) << folder << " has no file in the corpus";
      named.insert(folder);
    }
  }
  // Every scenario of the corpus belongs to a kind of the table.
  for (const auto& area : stdfs::directory_iterator(upgrade_corpus_dir())) {
    if (!area.is_directory()) continue;
    for (const auto& scenario : stdfs::directory_iterator(area.path())) {
      const auto folder = area.path().filename().string() + "/" + scenario.path().filename().string();
      EXPECT_TRUE(named.contains(folder)) << folder << " is in no row of the table";
    }
  }
}

// One managed scenario of the corpus: its game, and what the player must
// still find once the program has started.
struct ManagedScenario {
  std::string name;
  bool gta6 = false;
  std::set<std::string> listed;
};

const std::vector<ManagedScenario>& managed_scenarios() {
  static const std::vector<ManagedScenario> scenarios = {
      // Cut before the commit: rolled back to the first release of alpha.
      {"pbz-cut-after-journal", false, {"alpha"}},
      {"pbz-cut-after-attempted-0", false, {"alpha"}},
      {"pbz-cut-after-temp-flush-1", false, {"alpha"}},
      {"pbz-cut-after-replace-1", false, {"alpha"}},
      // Cut after it: finished.
      {"pbz-cut-after-commit", false, {"alpha"}},
      {"pbz-cut-cleanup-after-temps", false, {"alpha"}},
      // First installs cut after their file was placed: back to nothing.
      {"gta6-cut-options", true, {}},
      {"gta6-cut-data", true, {}},
      {"gta6-cut-plugin", true, {}},
      {"pbz-installed", false, {"alpha"}},
      // C was chosen only for the removed B, so it goes as today's removal takes it.
      {"pbz-removal-chain", false, {}},
      {"gta6-disabled-core", true, {"foo"}},
      // Rolled back by the previous release with a file the player changed kept.
      {"pbz-rollback-kept", false, {"alpha"}},
  };
  return scenarios;
}

managed::ManagedInstallContext corpus_context(const ManagedScenario& scenario, const stdfs::path& data) {
  managed::Layout layout;
  layout.root = ridod::testing::corpus_game_root(scenario.name).string();
  if (scenario.gta6) layout.adapter = managed::Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"};
  const auto id = ridod::testing::corpus_install_id(scenario.name);
  return managed::ManagedInstallContext{managed::InstallScope{scenario.gta6 ? "gta6" : "pbz", id, layout.root},
                                        managed::managed_install_folder(data, layout, id), layout};
}

std::optional<managed::FileStamp> stamp_on_disk(const stdfs::path& path) {
  if (!stdfs::exists(path)) return std::nullopt;
  const auto bytes = ridod::testing::read_bytes(path);
  return managed::FileStamp{bytes.size(), crypto::sha256_hex(bytes)};
}

// Every file below `folder`, relative to it.
std::set<std::string> files_below(const stdfs::path& folder) {
  std::set<std::string> out;
  if (!stdfs::exists(folder)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.insert(stdfs::relative(entry.path(), folder).generic_string());
  }
  return out;
}

// What a start may take away by design: a settled journal and its log,
// the backups and staging the settled state no longer needs.
bool settled_by_design(const std::string& relative) {
  const auto name = stdfs::path(relative).filename().string();
  return name == "active.json" || name == "active.progress" || relative.find("/blobs/") != std::string::npos ||
         relative.find("/staging/") != std::string::npos;
}

TEST(UpgradeHome, AHomeThePreviousReleaseLeftOpensWithNothingSetAsideRefusedOrPending) {
  ridod::testing::CorpusLock lock;
  testing::HostedProgram run;
  const stdfs::path data = run.local_data();
  const stdfs::path roaming = run.fixture().roaming_folder();

  // The home: every scenario of the corpus in the one data folder.
  for (const auto& scenario : managed_scenarios()) (void)ridod::testing::plant_managed_scenario(scenario.name, data);
  for (const auto& row : record_kinds()) {
    for (const auto& folder : row.corpus) {
      if (folder.starts_with("managed/")) continue;
      if (folder.starts_with("install_ledger/")) {
        ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "data", roaming);
        continue;
      }
      if (folder.starts_with("slots/")) {
        // The slot folder beside the game folder it was claimed for.
        ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "game-RIDOD", slot_game_root().parent_path() / "game-RIDOD");
        stdfs::create_directories(slot_game_root());
      }
      ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / (folder.starts_with("cloud/") ? "" : "data"),
                                        data);
    }
  }
  const auto planted = files_below(data);
  // What each journal names, read before the program settles it.
  std::map<std::string, managed::Decision> journals;
  for (const auto& scenario : managed_scenarios()) {
    const auto context = corpus_context(scenario, data);
    auto journal = managed::read_managed_decision(context.install_dir / "active.json");
    ASSERT_TRUE(journal) << scenario.name;
    if (*journal) journals.emplace(scenario.name, **journal);
  }
  ASSERT_EQ(journals.size(), 9u) << "the cut scenarios each hold a journal";

  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service) << "the managed service started over the old home";
  {
    std::lock_guard guard(service->pending_mutex);
    EXPECT_TRUE(service->pending_installs.empty()) << "an installation left for a later pass";
  }

  for (const auto& scenario : managed_scenarios()) {
    SCOPED_TRACE(scenario.name);
    const auto context = corpus_context(scenario, data);
    EXPECT_FALSE(stdfs::exists(context.install_dir / "active.json")) << "a journal left unsettled";
    auto state = managed::load_managed_install_state(context);
    if (!state) {
      ADD_FAILURE() << "refused: " << managed::describe(state.error());
      continue;
    }
    auto damaged = managed::fingerprint_unverified_install_state(context);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(*damaged) << "offered as damaged";
    if (const auto journal = journals.find(scenario.name); journal != journals.end()) {
      const bool committed = state->last_operation == journal->second.operation_id;
      for (const auto& change : journal->second.files) {
        EXPECT_EQ(stamp_on_disk(stdfs::path(context.layout.root) / change.path),
                  committed ? change.after : change.before)
            << change.path << " is neither wholly old nor wholly new";
      }
    }
    auto listed = managed::build_managed_mod_list(context);
    ASSERT_TRUE(listed) << managed::describe(listed.error());
    std::set<std::string> ids;
    for (const auto& [id, record] : *listed) ids.insert(id);
    EXPECT_EQ(ids, scenario.listed) << "the player's mods";
  }

  // The cloud records: every progress file and queue reads.
  std::size_t progress_files = 0;
  for (const auto& account : stdfs::directory_iterator(data / "cloud-saves")) {
    const auto game_dir = account.path() / "gta6";
    SCOPED_TRACE(game_dir.string());
    auto progress = blocks::cloud_host::read_cloud_progress(game_dir);
    EXPECT_TRUE(progress) << "refused as damaged: " << (progress ? std::string() : progress.error());
    auto queue = blocks::cloud_host::read_upload_queue(game_dir);
    EXPECT_TRUE(queue) << (queue ? std::string() : queue.error());
    ++progress_files;
  }
  EXPECT_EQ(progress_files, 3u);
  auto mods = community_mods::read_mods_state(data);
  ASSERT_TRUE(mods);
  EXPECT_EQ(mods->entries.size(), 2u) << "the community mods";
  EXPECT_TRUE(consent::read_client_state(data, consent::Quarantine::no));
  auto receipt = consent::read_consent_record(data);
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->has_value());
  EXPECT_TRUE(consent::has_accepted_agreement(data)) << "the player's acceptance";

  // The slot the installation was bound to, and the one another declined.
  {
    auto context = games::build_slot_context(data, run.fixture().home() / "local", slot_game_root(),
                                             "0123456789abcdef0123", games::SlotBuild::production);
    ASSERT_TRUE(context);
    auto bound = games::load_slot_binding(*context);
    ASSERT_TRUE(bound) << "the slot binding";
    EXPECT_EQ(bound->slot_folder(), slot_game_root().parent_path() / "game-RIDOD");
    auto owner = games::read_gta6_slot_marker(bound->slot_folder());
    ASSERT_TRUE(owner) << "the slot marker";
    EXPECT_EQ(*owner, games::own_slot_owner(*context));
    auto declined = games::build_slot_context(data, run.fixture().home() / "local", slot_game_root(),
                                              "fedcba9876543210fedc", games::SlotBuild::production);
    ASSERT_TRUE(declined);
    EXPECT_TRUE(games::slot_adoption_declined(*declined));
  }

  // The install ledger of the roaming folder.
  {
    auto ledger = ledger::load_install_ledger(roaming / "install_ledger.json", ledger::DamagedLedger::leave);
    ASSERT_TRUE(ledger) << ledger.error();
    EXPECT_EQ(ledger->entries.size(), 2u);
    EXPECT_TRUE(stdfs::exists(roaming / "install_ledger.json")) << "set aside";
  }

  // Nothing set aside: every file the old release left is still there,
  // except what a settled journal takes away by design.
  const auto after = files_below(data);
  for (const auto& file : planted) {
    if (settled_by_design(file)) continue;
    EXPECT_TRUE(after.contains(file)) << file << " was moved or removed";
  }
  for (const auto& file : after) {
    EXPECT_EQ(file.find("retained-"), std::string::npos) << file;
    EXPECT_EQ(file.find(".broken-"), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace ridod::program
