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
// reads. A kind the previous release never wrote names the commit that
// brought it; every other kind must have files in the corpus, and every
// corpus folder must belong to a kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"
#include "blocks/configuration/config_journal.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "blocks/foundation/foundation_start.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "blocks/saves/local_saves_fixture.hpp"
#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/mod_list.hpp"
#include "commands/account_link/link_store.hpp"
#include "commands/bulletin/bulletin.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/aion2_voice/voice_download.hpp"
#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_records.hpp"
#include "commands/community_mods/operation/player_configs.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/community_mods/transaction/recovery.hpp"
#include "commands/community_mods/transaction/stored_files.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/facts_file.hpp"
#include "commands/ext_tools/install_registry.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "commands/hub/hub.hpp"
#include "commands/launch/saved_options.hpp"
#include "commands/uninstall_prep/pending_mod_removals.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "commands/poe_localization/localization_ledger.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "commands/poe_localization/poe2_restore.hpp"
#include "commands/reports/reports_state.hpp"
#include "commands/sessions/session_file.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/mods_catalog.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/transfer/checkpoint.hpp"
#include "core/payload/cloud_save_records.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "games/slots/gta6_slots.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/save_rename.hpp"
#include "saves/store/slot_scan.hpp"
#include "shell/core/window_size.hpp"
#include "shell/core/window_state.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "program/upgrade/upgrade_saves_page.hpp"
#include "program/upgrade/upgrade_task_rows.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::upgrade_corpus_dir;
using namespace upgrade_home;
using ridod::testing::plant_with_empty_folders;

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
      EXPECT_FALSE(row.introduced_by.empty()) << "a kind without files names the commit that brought it";
      continue;
    }
    EXPECT_TRUE(row.introduced_by.empty()) << "a kind the previous release wrote";
    for (const auto& folder : row.corpus) {
      EXPECT_TRUE(holds_a_file(upgrade_corpus_dir() / folder)) << folder << " has no file in the corpus";
      named.insert(folder);
    }
  }
  // Every scenario of the corpus belongs to a kind of the table; a later
  // release's set holds areas of its own.
  const auto sets = ridod::testing::release_sets();
  for (const auto& area : stdfs::directory_iterator(upgrade_corpus_dir())) {
    if (!area.is_directory()) continue;
    const auto name = area.path().filename().string();
    const bool set = std::find(sets.begin(), sets.end(), name) != sets.end();
    for (const auto& part : stdfs::directory_iterator(area.path())) {
      const auto folder = name + "/" + part.path().filename().string();
      if (!set) {
        EXPECT_TRUE(named.contains(folder)) << folder << " is in no row of the table";
        continue;
      }
      for (const auto& scenario : stdfs::directory_iterator(part.path())) {
        const auto inner = folder + "/" + scenario.path().filename().string();
        EXPECT_TRUE(named.contains(inner)) << inner << " is in no row of the table";
      }
    }
  }
}

// One managed scenario of the corpus: its game, whether the previous
// release left its journal open, whether the player changed a file the
// ledger names, and what the player must still find once the program has
// started.
enum class JournalLeft : std::uint8_t { none, open };
enum class LedgerFiles : std::uint8_t { as_written, player_changed };

struct ManagedScenario {
  std::string name;
  bool gta6 = false;
  std::set<std::string> listed;
  JournalLeft journal = JournalLeft::none;
  LedgerFiles files = LedgerFiles::as_written;
};

const std::vector<ManagedScenario>& managed_scenarios() {
  constexpr auto open = JournalLeft::open;
  constexpr auto none = JournalLeft::none;
  static const std::vector<ManagedScenario> scenarios = {
      // Cut before the journal: the first release of alpha, with the
      // blobs, staging and temporary journal the cut left.
      {"pbz-cut-swap-after-temp-flush", false, {"alpha"}, none},
      {"pbz-cut-swap-after-replace", false, {"alpha"}, none},
      {"pbz-cut-after-blobs", false, {"alpha"}, none},
      {"pbz-cut-durable-write-after-temp-synced", false, {"alpha"}, none},
      // Cut before the commit: rolled back to the first release of alpha.
      {"pbz-cut-durable-write-after-replace", false, {"alpha"}, open},
      {"pbz-cut-after-journal", false, {"alpha"}, open},
      {"pbz-cut-after-attempted-0", false, {"alpha"}, open},
      {"pbz-cut-swap-after-temp-flush-0", false, {"alpha"}, open},
      {"pbz-cut-swap-after-replace-0", false, {"alpha"}, open},
      {"pbz-cut-after-attempted-1", false, {"alpha"}, open},
      {"pbz-cut-after-temp-flush-1", false, {"alpha"}, open},
      {"pbz-cut-after-replace-1", false, {"alpha"}, open},
      {"pbz-cut-after-attempted-2", false, {"alpha"}, open},
      {"pbz-cut-swap-after-temp-flush-2", false, {"alpha"}, open},
      {"pbz-cut-swap-after-replace-2", false, {"alpha"}, open},
      // Cut in the recovery of such a cut, after it put a file back.
      {"pbz-cut-recovery-after-restore-0", false, {"alpha"}, open},
      {"pbz-cut-recovery-after-restore-1", false, {"alpha"}, open},
      // Cut after it: finished.
      {"pbz-cut-after-commit", false, {"alpha"}, open},
      {"pbz-cut-cleanup-after-temps", false, {"alpha"}, open},
      {"pbz-cut-retire-after-move", false, {"alpha"}, none},
      {"pbz-cut-retire-after-remove", false, {"alpha"}, none},
      // A first install cut once its ledger was initialised: nothing placed.
      {"pbz-first-cut-after-ledger-init", false, {}, none},
      // First installs cut after their file was placed: back to nothing.
      {"gta6-cut-options", true, {}, open},
      {"gta6-cut-data", true, {}, open},
      {"gta6-cut-plugin", true, {}, open},
      {"pbz-installed", false, {"alpha"}},
      // Installed, its archive kept for a later enable or repair.
      {"pbz-retained", false, {"alpha"}},
      // C was chosen only for the removed B, so it goes as today's removal takes it.
      {"pbz-removal-chain", false},
      {"gta6-disabled-core", true, {"foo"}},
      // Rolled back by the previous release with a file the player changed kept.
      {"pbz-rollback-kept", false, {"alpha"}, none, LedgerFiles::player_changed},
  };
  static const std::vector<ManagedScenario> with_sets = [] {
    auto out = scenarios;
    // Every later release's set: each scenario keeps its mod, save a
    // removal cut after its commit and a first install cut before its
    // journal; a journal is open where its cut left one.
    for (const auto& set : ridod::testing::release_sets()) {
      for (const auto& name : ridod::testing::managed_scenarios_of(set)) {
        const bool gta6 = name.find("-gta6-") != std::string::npos;
        const bool removed = name.find("-removal-cut-after-commit") != std::string::npos ||
                             name.find("-first-cut-after-ledger-init") != std::string::npos;
        std::set<std::string> listed;
        if (const auto first = name.find("-first-change-cut-"); first != std::string::npos) {
          // The first change over a ledger of the release before last: the
          // settled form keeps the GTA6 plug-in (the pbz chain's last item
          // goes), and the add-on "extra" is there once the cut came at or
          // after the commit.
          if (gta6) listed.insert("foo");
          const auto point = name.substr(first + std::string_view("-first-change-cut-").size());
          if (point == "after-commit" || point == "cleanup-after-temps" || point.starts_with("retire-")) {
            listed.insert("extra");
          }
        } else if (!removed) {
          listed.insert(gta6 ? "foo" : "alpha");
        }
        bool journal = false;
        const auto data = ridod::testing::managed_scenario_folder(name) / "data";
        if (stdfs::exists(data)) {
          for (const auto& entry : stdfs::recursive_directory_iterator(data)) {
            if (entry.path().filename() == "active.json") journal = true;
          }
        }
        out.push_back({name, gta6, std::move(listed), journal ? JournalLeft::open : JournalLeft::none});
      }
    }
    return out;
  }();
  return with_sets;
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

// The Steam player's store key of the pending automatic backup the
// corpus holds (saves/pbz-pending).
constexpr std::string_view pending_store_key = "9f78e6eb37e2ebd8133e2950f3c3cde10ebdf632e5c39a8b627c31921b27dbe1";

// Every file below `folder` with its bytes.
std::map<std::string, std::string> files_with_bytes(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& file : files_below(folder)) out.emplace(file, ridod::testing::read_bytes(folder / file));
  return out;
}

// What a start may take away by design: a settled journal and its log,
// the backups and staging the settled state no longer needs, a pending
// automatic backup once it is a snapshot, a cloud download's staging (a
// download always begins anew).
bool settled_by_design(const std::string& relative) {
  const auto name = stdfs::path(relative).filename().string();
  return name == "active.json" || name == "active.progress" || relative.find("/blobs/") != std::string::npos ||
         relative.find("/staging/") != std::string::npos || relative.starts_with("local-saves/pending-backups/") ||
         relative.starts_with("cloud-save-downloads/");
}

// Puts one scenario of the corpus where the previous release left it: its
// "data" in the local data folder, its "roaming" in the roaming one, and
// every other folder (a game or runtime folder its records name by path)
// back at "/tmp/ridod-upgrade-corpus/<scenario>/". A cloud scenario is a
// piece of the data folder; the install ledger of the oldest releases lay
// in the data folder and is read from the roaming one.
void plant_in_home(const std::string& folder, const stdfs::path& data, const stdfs::path& roaming) {
  const auto from = upgrade_corpus_dir() / folder;
  const auto area = ridod::testing::corpus_area(folder);
  if (area == "managed") return;
  if (area == "cloud") {
    ridod::testing::plant_corpus_tree(from, data);
    return;
  }
  if (folder.starts_with("install_ledger/")) {
    ridod::testing::plant_corpus_tree(from / "data", roaming);
    return;
  }
  if (folder.starts_with("slots/")) {
    // The slot folder beside the game folder it was claimed for.
    ridod::testing::plant_corpus_tree(from / "game-RIDOD", slot_game_root().parent_path() / "game-RIDOD");
    stdfs::create_directories(slot_game_root());
    ridod::testing::plant_corpus_tree(from / "data", data);
    return;
  }
  for (const auto& part : stdfs::directory_iterator(from)) {
    const auto name = part.path().filename().string();
    const auto to = name == "data"      ? data
                    : name == "roaming" ? roaming
                                        : ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename() / name;
    ridod::testing::plant_corpus_tree(part.path(), to);
  }
}

// The time the executable of the digest cache's scenario was written with.
std::chrono::sys_time<std::chrono::nanoseconds> exe_written_at() {
  return std::chrono::sys_seconds{std::chrono::seconds{1767323045}} + std::chrono::nanoseconds{123456789};
}

// A command's answer, whether it came as a value or as its JSON text.
json::Value answer_value(const json::Value& reply) {
  if (!reply.is_string()) return reply;
  auto parsed = json::from_text<json::Value>(reply.as_string());
  EXPECT_TRUE(parsed) << reply.as_string();
  return parsed ? std::move(*parsed) : json::Value();
}

// Every queued snapshot below `cloud_saves` whose upload was staged keeps
// its archive, the archive's record and its upload journal, which its next
// upload resumes from; answers how many there are.
std::size_t check_staged_uploads(const stdfs::path& cloud_saves) {
  std::size_t staged = 0;
  for (const auto& account : stdfs::directory_iterator(cloud_saves)) {
    const auto game_dir = account.path() / "gta6";
    auto queue = blocks::cloud_host::read_upload_queue(game_dir);
    EXPECT_TRUE(queue) << (queue ? std::string() : queue.error());
    if (!queue) continue;
    for (const auto& entry : *queue) {
      const auto staging = game_dir / entry.snapshot_id;
      if (!stdfs::exists(staging / "upload.json")) continue;
      SCOPED_TRACE(staging.string());
      auto journal = cloud_transfer::read_transfer_checkpoint(staging / "upload.json");
      EXPECT_TRUE(journal) << (journal ? std::string() : journal.error());
      if (!journal) continue;
      EXPECT_TRUE(journal->has_value()) << "the upload journal";
      if (*journal) {
        EXPECT_FALSE((*journal)->create_key.empty()) << "the key its upload is asked for under";
      }
      auto receipt = cloud_transfer::read_checkpoint_bytes(staging / "prepared.json");
      EXPECT_TRUE(receipt);
      if (!receipt) continue;
      auto prepared = payload::read_prepared_receipt(*receipt);
      EXPECT_TRUE(prepared) << "the archive's record";
      if (prepared) {
        EXPECT_EQ(prepared->size, stdfs::file_size(staging / "backup.zip")) << "the archive it records";
      }
      ++staged;
    }
  }
  return staged;
}

// The cloud accounts the cloud scenarios the program's start opens hold,
// each planted in the home's data folder.
std::size_t planted_cloud_accounts() {
  std::set<std::string> accounts;
  for (const auto& row : record_kinds()) {
    if (row.opened_by != Opening::program_start) continue;
    for (const auto& folder : row.corpus) {
      if (ridod::testing::corpus_area(folder) != "cloud") continue;
      for (const auto& account : stdfs::directory_iterator(upgrade_corpus_dir() / folder / "cloud-saves")) {
        if (account.is_directory()) accounts.insert(account.path().filename().string());
      }
    }
  }
  return accounts.size();
}

TEST(UpgradeHome, AHomeThePreviousReleaseLeftOpensWithNothingSetAsideRefusedOrPending) {
  ridod::testing::CorpusLock lock;
  // The maker's services, for what the start fetches: the save tool the
  // automatic backups of the launches the previous release left need.
  ridod::testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides network(maker.overrides());
  testing::HostedProgram run;
  const stdfs::path data = run.local_data();
  const stdfs::path roaming = run.fixture().roaming_folder();

  // The home: every scenario of the corpus in the one data folder.
  for (const auto& scenario : managed_scenarios()) (void)ridod::testing::plant_managed_scenario(scenario.name, data);
  for (const auto& row : record_kinds()) {
    if (row.opened_by != Opening::program_start) continue;
    for (const auto& folder : row.corpus) plant_in_home(folder, data, roaming);
  }
  const auto planted = files_below(data);
  // What each journal names, read before the program settles it.
  std::map<std::string, managed::Decision> journals;
  for (const auto& scenario : managed_scenarios()) {
    const auto context = corpus_context(scenario, data);
    auto journal = managed::read_managed_decision(context.install_dir / "active.json");
    ASSERT_TRUE(journal) << scenario.name;
    ASSERT_EQ(journal->has_value(), scenario.journal == JournalLeft::open) << scenario.name << ": its journal";
    if (*journal) journals.emplace(scenario.name, **journal);
  }

  // The cloud download a stopped run left: its checkpoint reads with this
  // release's reader before the start sweeps its staging folder.
  std::size_t download_checkpoints = 0;
  for (const auto& staging : stdfs::directory_iterator(data / "cloud-save-downloads")) {
    auto checkpoint =
        cloud_transfer::read_checkpoint_record<cloud_transfer::DownloadCheckpoint>(staging.path() / "download.json");
    EXPECT_TRUE(checkpoint) << "the cloud download checkpoint";
    if (checkpoint) {
      EXPECT_EQ(checkpoint->size, 8192u);
      EXPECT_TRUE(checkpoint->download_id);
    }
    ++download_checkpoints;
  }
  EXPECT_EQ(download_checkpoints, 1u);

  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service) << "the managed service started over the old home";
  {
    std::lock_guard guard(service->pending_mutex);
    EXPECT_TRUE(service->pending_installs.empty()) << "an installation left for a later pass";
  }

  std::size_t retained_records = 0;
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
    for (const auto& [key, record] : state->files) {
      if (scenario.files == LedgerFiles::as_written) {
        EXPECT_EQ(stamp_on_disk(stdfs::path(context.layout.root) / record.path), std::optional(record.written))
            << record.path << " does not hold what the ledger says";
      }
      auto paths = managed::retained_artifact_paths(context.install_dir, record.artifact);
      ASSERT_TRUE(paths);
      if (!planted.contains(stdfs::relative(paths->record, data).generic_string())) continue;
      auto retained = managed::read_retained_artifact_record(context, record.artifact);
      ASSERT_TRUE(retained) << managed::describe(retained.error());
      EXPECT_TRUE(retained->has_value()) << "the kept archive of " << record.artifact.artifact_id;
      ++retained_records;
    }
    auto listed = managed::build_managed_mod_list(context);
    ASSERT_TRUE(listed) << managed::describe(listed.error());
    std::set<std::string> ids;
    for (const auto& [id, record] : *listed) ids.insert(id);
    EXPECT_EQ(ids, scenario.listed) << "the player's mods";
  }

  EXPECT_EQ(retained_records, 1u) << "the kept archives";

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
  EXPECT_EQ(progress_files, planted_cloud_accounts()) << "an account's cloud records are gone";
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

  // The saves page's snapshots, each with its receipt, and its finished
  // rows; the managed page's rows.
  {
    std::size_t receipts = 0;
    for (const auto& owner : stdfs::directory_iterator(data / "local-saves" / "pbz" / "snapshots")) {
      if (owner.path().filename() == pending_store_key) continue;  // the pending backup's, below
      std::set<std::string> folders;
      for (const auto& snapshot : stdfs::directory_iterator(owner.path())) {
        EXPECT_TRUE(saves::read_snapshot_record(snapshot.path())) << snapshot.path() << " lost its receipt";
        folders.insert(snapshot.path().filename().string());
        ++receipts;
      }
      // What the saves page lists of the player's snapshots.
      auto listed = saves::list_snapshot_folder(owner.path());
      ASSERT_TRUE(listed) << listed.error().detail;
      std::set<std::string> ids;
      for (const auto& entry : *listed) ids.insert(entry.snapshot_id);
      EXPECT_EQ(ids, folders) << "a snapshot the player had is no longer listed";
    }
    EXPECT_EQ(receipts, 2u) << "the player's snapshot and the restore's protection snapshot";
    // The player's saves in the game folders, as the previous release left them.
    for (const auto* scenario : {"pbz-saves", "pbz-pending"}) {
      EXPECT_EQ(files_with_bytes(ridod::testing::upgrade_corpus_games() / scenario / "game"),
                files_with_bytes(upgrade_corpus_dir() / "saves" / scenario / "game"))
          << scenario << ": the player's saves changed";
    }
    const auto saves_service = run.ctx().states().local_saves;
    ASSERT_TRUE(saves_service) << "the local saves service started over the old home";
    EXPECT_EQ(row_statuses(*saves_service->store), (std::multiset<std::string>{"succeeded", "succeeded"}))
        << "the snapshot's and the restore's rows";
    // The queued install waits for the player's new confirmation, as every
    // queued row does after a restart.
    EXPECT_EQ(row_statuses(*service->store), (std::multiset<std::string>{"awaiting_confirmation", "succeeded"}));
  }

  // The automatic backup a stopped program left for the Steam player's
  // saves, with its retry: the start takes it up, as the record of this
  // release's own stopped run. It becomes a snapshot, or, where the save
  // tool cannot run (as here, without its download), its record counts one
  // more attempt and its worker waits for the retry.
  {
    const auto folder = data / "local-saves" / "pending-backups";
    const auto live = folder / ("pbz-" + std::string(pending_store_key) + ".json");
    const auto snapshots = data / "local-saves" / "pbz" / "snapshots" / pending_store_key;
    const auto backups = run.ctx().states().auto_backups;
    ASSERT_TRUE(backups);
    const auto snapshot_taken = [&] {
      if (!stdfs::exists(snapshots)) return false;
      for (const auto& snapshot : stdfs::directory_iterator(snapshots)) {
        if (saves::read_snapshot_record(snapshot.path())) return true;
      }
      return false;
    };
    const auto taken_up = [&] {
      if (!stdfs::exists(live)) return snapshot_taken();
      const auto record = saves::load_pending_backup(folder, live);
      return record && record->retry && record->retry->attempts == 2 && backups->waiting_workers() == 1;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!taken_up() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(taken_up()) << "the start left the old record as it found it, or refused it";
    const auto installation = saves::pbz_installation_record_path(
        data, ridod::testing::upgrade_corpus_games() / "pbz-pending" / "game");
    EXPECT_TRUE(saves::load_pbz_installation(installation)) << "the installation record";
  }

  // The staged upload stopped after its creation: the queued snapshot
  // keeps its archive's record and its upload journal.
  EXPECT_EQ(check_staged_uploads(data / "cloud-saves"), 1u) << "the queued snapshot with its staged upload";

  // What the tool reads of its game, and the voice pack download to resume.
  {
    auto bytes = json::read_record_bytes(ext_tools::facts_file_path(data, "helper"), 1'048'576);
    ASSERT_TRUE(bytes && *bytes);
    auto facts = json::from_text<ext_tools::FactsFile>(**bytes);
    ASSERT_TRUE(facts) << facts.error().display();
    ASSERT_EQ(facts->installs.size(), 1u);
    EXPECT_TRUE(facts->installs[0].localization) << "the install's localization facts";
    auto voice = aion2_voice::find_pending_voice_download(roaming / "cache" / "voice");
    ASSERT_TRUE(voice) << voice.error();
    EXPECT_EQ(*voice, (aion2_voice::VoiceDownloadProgress{"1.2.3", 1024, 4096})) << "the download to resume";
  }

  // The player's choices and marks: automatic cloud backups turned off,
  // the bulletins already seen, the sign-in record the tools read, and the
  // id reports go under, kept rather than made anew.
  {
    const auto from = upgrade_corpus_dir() / "settings" / "player-choices";
    auto cloud = cloud_settings::read_cloud_save_settings(data);
    ASSERT_TRUE(cloud) << cloud.error();
    EXPECT_FALSE(cloud->automatic_cloud_backup) << "the player's choice was undone";
    const auto seen_file = stdfs::path("cache") / "bulletins" / "trellanStatus" / "seen.json";
    auto seen = bulletin::read_seen_file(roaming / seen_file);
    ASSERT_TRUE(seen) << "the seen bulletins";
    auto seen_before = json::from_text<json::Value>(ridod::testing::read_bytes(from / "roaming" / seen_file));
    ASSERT_TRUE(seen_before);
    std::vector<std::string> ids;
    for (const auto& id : seen_before->as_object().find("ids")->as_array()) ids.push_back(id.as_string());
    EXPECT_EQ(seen->ids, ids) << "a bulletin the player saw comes back as new";
    auto session = sessions::read_session_record(ridod::testing::read_bytes(data / "session.json"));
    EXPECT_TRUE(session) << (session ? std::string() : session.error());
    auto id = reports::load_or_create_install_id(roaming);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, ridod::testing::read_bytes(from / "roaming" / "diagnostics" / "install-id")) << "a new install id";
  }

  // The account link the player bound, handed to the tool it was bound for.
  {
    account_link::LinkStore links;
    links.local = data;
    auto record = account_link::load_poe_account_link_state(links);
    ASSERT_TRUE(record) << account_link::code_wire_name(record.error().code);
    EXPECT_EQ(record->view.state, account_link::LinkBindingState::bound) << "the player's link";
    EXPECT_FALSE(record->dirty);
    EXPECT_EQ(record->known, (std::set<std::string>{"tool-a"}));
    auto path = account_link::tool_link_status_path(links, "tool-a");
    ASSERT_TRUE(path);
    auto status = account_link::read_link_record<account_link::LinkStatusView>(ridod::testing::read_bytes(*path));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, account_link::LinkBindingState::bound) << "the tool's hand-off";
  }

  // The game runtime's cached executable digest is still trusted: with the
  // executable's bytes changed under the same size and time, the build
  // check goes by the cached digest and verifies the build.
  {
    const auto root = ridod::testing::upgrade_corpus_games() / "exe-digest" / "steam" / "steamapps" / "common" / "VevidovORO";
    const std::string other(std::string_view("MZ the game").size(), 'x');
    ridod::testing::write_bytes(root / "PBZ.exe", other);
    stdfs::last_write_time(root / "PBZ.exe", std::chrono::file_clock::from_sys(exe_written_at()));
    const auto services = run.ctx().states().runtime_services;
    ASSERT_TRUE(services && services->exe_cache_folder);
    EXPECT_EQ(*services->exe_cache_folder, roaming / "cache" / "runtime-exe");
    const auto check = runtime_api::verify_runtime_game_build(
        root, "3240220", "PBZ.exe", {content_rules::RuntimeBuild{"17300001", crypto::sha256_hex("MZ the game")}},
        {"17300001"}, *services->exe_cache_folder);
    EXPECT_TRUE(check.verified) << "the cached digest was not trusted";
  }

  // The foundation's task stores: every row the previous release filed is
  // listed; the download it was running waits paused and the clean-up it
  // was running ends partial, as unfinished rows do after any restart.
  {
    const auto foundation = run.ctx().states().foundation;
    ASSERT_TRUE(foundation && foundation->preview && foundation->preview->download_host);
    EXPECT_EQ(row_statuses(*foundation->preview->download_host->store),
              (std::multiset<std::string>{"paused", "ready"}));
    ASSERT_TRUE(foundation->config_host && foundation->logs_host && foundation->cache_store);
    EXPECT_EQ(row_statuses(*foundation->config_host->store), (std::multiset<std::string>{"succeeded"}));
    EXPECT_EQ(row_statuses(*foundation->logs_host->store), (std::multiset<std::string>{"succeeded"}));
    EXPECT_EQ(row_statuses(*foundation->cache_store), (std::multiset<std::string>{"partial", "succeeded"}));
    const auto cloud = run.ctx().states().cloud_host;
    ASSERT_TRUE(cloud && cloud->store);
    EXPECT_EQ(row_statuses(*cloud->store), (std::multiset<std::string>{"succeeded"}));
    EXPECT_FALSE(holds_a_file(data / "cloud-save-downloads")) << "the old download's staging was kept";
  }

  // The install whose mods an uninstall still has to remove, the tools'
  // last launches the tool page shows, the windows' places, the
  // localization installs the page lists and the hub the page shows when
  // the maker cannot be reached.
  {
    auto pending = uninstall_prep::read_pending_mod_removals(data);
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(*pending, (std::vector<uninstall_prep::PendingModRemoval>{
                            {"pbz", "/tmp/ridod-upgrade-corpus/pending-mods/game"}}));
    const auto tools = run.ctx().states().tools;
    ASSERT_TRUE(tools);
    const auto launches = tools->last_launches().records(roaming);
    std::set<std::string> launched;
    for (const auto& [id, record] : launches) {
      const json::Value* result = record.as_object().find("result");
      ASSERT_TRUE(result && result->is_object()) << id;
      EXPECT_EQ(result->as_object().find("kind")->as_string(), "rejected") << id;
      launched.insert(id);
    }
    EXPECT_EQ(launched, (std::set<std::string>{"tool-a", "tool-b"})) << "a tool's last launch is gone";
    // The launch options the game page saved for an installation, and the
    // copy of the save before, read where the program keeps them.
    const auto foundation = run.ctx().states().foundation;
    ASSERT_TRUE(foundation && foundation->game_launch_options_folder);
    EXPECT_EQ(*foundation->game_launch_options_folder, data / "game-launch-options");
    const launch::SavedOptionsStore options(*foundation->game_launch_options_folder);
    const std::string installation = "/tmp/ridod-upgrade-corpus/saved-options/game";
    const launch::OptionFits any = [](std::string_view, const json::Value&) { return true; };
    EXPECT_EQ(options.read_for_version("pbz", installation, any),
              (launch::SavedOptions{{"fps", json::Value(std::uint64_t{120})}, {"windowed", json::Value(true)}}))
        << "the player's launch options";
    EXPECT_TRUE(options.gentle_alt_f4("pbz", installation));
    EXPECT_FALSE(options.mods_enabled("pbz", installation));
    const auto current = options.options_path("pbz", installation);
    const auto previous = launch::SavedOptionsStore::read_file(
        current.parent_path() / (current.stem().string() + ".previous.json"));
    ASSERT_TRUE(previous) << "the copy of the save before";
    EXPECT_EQ(previous->at("fps"), json::Value(std::uint64_t{60}));
    // The tool install the exit paused resumes from its part file: the
    // marker names the package it was for, the checkpoint what it fetched.
    const std::string installer(8192, 't');
    content_rules::PackageInfo package{"1.2.0", "https://download.example.test/tools/tool-a/setup.exe",
                                       crypto::sha256_hex(installer), installer.size(), std::nullopt};
    content_rules::ToolEntry tool;
    tool.id = "tool-a";
    tool.install.package = package;
    EXPECT_TRUE(ext_tools::resume_marker_matches(data, tool)) << "the paused install is not offered for resume";
    const auto paths = transfer::resumable_paths_for(ext_tools::tool_download_folder(data, "tool-a"),
                                                     ext_tools::installer_file_name(package));
    const auto checkpoint = transfer::read_resume_checkpoint(paths);
    ASSERT_TRUE(checkpoint) << "the paused install's checkpoint";
    EXPECT_EQ(checkpoint->sha256, package.sha256);
    EXPECT_EQ(stdfs::file_size(paths.part), 2048u) << "the bytes it had fetched";
    const auto windows = shell::read_window_states(roaming);
    EXPECT_EQ(windows.size(), 3u) << "a window's place is gone";
    EXPECT_EQ(shell::restorable_geometry(windows, "settings"),
              std::optional(shell::WindowGeometry{720, 560, 200, 120, false}));
    EXPECT_EQ(shell::read_saved_main_size(roaming),
              std::optional(std::pair<std::uint32_t, std::uint32_t>{1280, 800}));
    const auto listed = run.call("list_localization_records", R"({"gameKey":"aion2"})");
    ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
    const json::Value records = answer_value(listed.value);
    ASSERT_TRUE(records.is_array());
    ASSERT_EQ(records.as_array().size(), 1u) << "the localization the player installed";
    EXPECT_EQ(records.as_array()[0].as_object().find("version")->as_string(), "1.4.0");
    maker.set_fault(ridod::testing::maker::Endpoint::hub, ridod::testing::maker::Fault::server_error);
    const auto hub = run.call("hub_load", R"({"hub":"pbz"})");
    ASSERT_TRUE(hub.ok) << json::to_text(hub.value);
    const json::Value shown = answer_value(hub.value);
    EXPECT_EQ(shown.as_object().find("from")->as_string(), "cache") << "the stored hub was refused";
    const auto hub_file = upgrade_corpus_dir() / "caches" / "hub" / "roaming" / "cache" / "hubs" / "pbz" / "hub.json";
    auto stored = hub::read_hub_envelope(ridod::testing::read_bytes(hub_file));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(json::to_text(*shown.as_object().find("data")), json::to_text(*stored));
  }

  // Nothing set aside: every file the old release left is still there,
  // except what a settled journal takes away by design.
  const auto after = files_below(data);
  for (const auto& file : planted) {
    if (settled_by_design(file)) continue;
    EXPECT_TRUE(after.contains(file)) << file << " was moved or removed";
  }
  for (const auto& file : after) {
    for (const auto& part : stdfs::path(file)) {
      const auto name = part.string();
      EXPECT_FALSE(name.starts_with("retained-") && name != "retained-mods") << file << " set aside";
      EXPECT_EQ(name.find(".broken-"), std::string::npos) << file << " set aside";
    }
  }
}


// A GTA6 restore the previous release's page started and a crash cut off
// at one of its named points; each scenario is a home of its own (its data
// folder, its runtime folder at the place the journal names). The saves
// page's service opens it as the program opens it and the page's first
// read settles it: the saves are wholly the snapshot's (the restore
// committed) or wholly as before, every row is final, no journal or work
// folder is left, and every snapshot kept has its receipt.
TEST(UpgradeHome, RestoresThePreviousReleaseLeftCutOffSettleWhollyOldOrNew) {
  ridod::testing::CorpusLock lock;
  for (const auto& folder : corpus_opened_by(Opening::saves_page)) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto local = home / "data";
    const auto runtime = home / "runtime";
    const auto saves_folder = runtime / "data" / "7952987A";
    const SavesPage saves_page(local, runtime);
    ASSERT_TRUE(saves_page.opened());
    const auto call = [&](std::string_view name) { return saves_page.call(name); };
    const auto read = call("save.read");
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read.as_object().find("presence")->as_string(), "ready");
    const auto& listed = read.as_object().find("snapshots")->as_array();
    EXPECT_FALSE(listed.empty()) << "the player's snapshot is no longer listed";

    const bool replaced = ridod::testing::read_bytes(saves_folder / "saves" / "slot.sav") == "old slot";
    if (replaced) {
      EXPECT_FALSE(stdfs::exists(saves_folder / "saves" / "extra.sav")) << "half the snapshot's saves";
    } else {
      EXPECT_EQ(ridod::testing::read_bytes(saves_folder / "saves" / "slot.sav"), "new slot");
      EXPECT_EQ(ridod::testing::read_bytes(saves_folder / "saves" / "extra.sav"), "extra");
    }
    EXPECT_EQ(ridod::testing::read_bytes(saves_folder / "storage" / "profile.bin"), "old profile");

    const auto state = call("save.state");
    std::size_t restores = 0;
    for (const auto& task : state.as_object().find("tasks")->as_array()) {
      const auto& object = task.as_object();
      const json::Value* result = object.find("result");
      if (result->is_object() && result->as_object().contains("snapshotId")) {
        EXPECT_EQ(object.find("status")->as_string(), "succeeded") << "the player's snapshot";
        continue;
      }
      const auto status = object.find("status")->as_string();
      EXPECT_TRUE(replaced ? status == "succeeded" : status == "failed" || status == "rolled_back")
          << json::to_text(task);
      ++restores;
    }
    EXPECT_EQ(restores, 1u) << "the restore's row";

    const auto root = blocks::saves_local::gta6_save_root(local, "inst1", runtime);
    EXPECT_FALSE(stdfs::exists(root.journal_path)) << "a journal left unsettled";
    for (const auto& entry : stdfs::directory_iterator(saves_folder)) {
      const auto name = entry.path().filename();
      EXPECT_TRUE(name == "saves" || name == "storage") << entry.path() << " left beside the saves";
    }
    std::set<std::string> kept;
    for (const auto& snapshot : stdfs::directory_iterator(root.snapshots_folder)) {
      EXPECT_TRUE(saves::read_snapshot_record(snapshot.path())) << snapshot.path() << " kept without its receipt";
      kept.insert(snapshot.path().filename().string());
    }
    for (const auto& snapshot : listed) {
      const auto id = snapshot.as_object().find("snapshotId")->as_string();
      EXPECT_TRUE(kept.contains(id)) << id << " is listed without its folder";
    }
  }
}

void expect_receipts_for_every_snapshot(const stdfs::path& snapshots) {
  if (!stdfs::exists(snapshots)) return;
  for (const auto& entry : stdfs::directory_iterator(snapshots)) {
    EXPECT_TRUE(saves::read_snapshot_record(entry.path())) << entry.path() << " kept without its receipt";
  }
}

// A rename's row names its staging folder by identity (device and inode),
// which a folder keeps on the player's disk across an upgrade but no copy
// can carry: the planted row is pointed at the planted folder, every other
// byte as that release wrote it.
void keep_staging_identity(const stdfs::path& tasks_file, const stdfs::path& slot) {
  const auto staging = stdfs::exists(slot / "v2.new") ? slot / "v2.new" : slot / "v2";
  if (!stdfs::exists(staging)) return;
  auto id = saves::read_directory_id(staging);
  ASSERT_TRUE(id);
  const std::string planted = "\"stage_id\":[" + std::to_string(std::get<0>(*id)) + "," +
                              std::to_string(std::get<1>(*id)) + "," + std::to_string(std::get<2>(*id)) + "]";
  const std::regex recorded(R"re("stage_id":\[[0-9]+,[0-9]+,[0-9]+\])re");
  ridod::testing::write_bytes(tasks_file, std::regex_replace(ridod::testing::read_bytes(tasks_file), recorded, planted));
}

// A GTA6 slot rename the previous release's page started and a crash cut
// off at one of its named points: its protection snapshot, the staging
// folder made or recorded, the next generation's blobs, count or manifest
// staged, or committed. The page's first read settles it: the slot is
// named as before or as asked, only whole generations are left ("v2" only
// once committed), its row is final and every snapshot has its receipt.
TEST(UpgradeHome, SlotRenamesThePreviousReleaseLeftCutOffSettleWhollyOldOrNew) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::slot_rename_settle);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto local = home / "data";
    const auto runtime = home / "runtime";
    const auto slot = runtime / "data" / "7952987A" / "saves" / "profile" / "ab" /
                      saves::encode_slot_folder_name("slot one");
    const auto manifest = ridod::testing::read_bytes(slot / "v1" / "manifest");
    keep_staging_identity(local / "local-saves" / "save-tasks.json", slot);
    const SavesPage page(local, [&] { return blocks::saves_local::gta6_save_root(local, "inst1", runtime); });
    const auto read = page.call("save.read");
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read.as_object().find("presence")->as_string(), "ready");
    auto scanned = saves::read_gta6_slot_folder(slot);
    ASSERT_TRUE(scanned && *scanned) << "the slot no longer reads";
    const bool renamed = (*scanned)->label == "new name";
    EXPECT_TRUE(renamed || (*scanned)->label == "old name") << (*scanned)->label;
    EXPECT_EQ(ridod::testing::read_bytes(slot / "v1" / "manifest"), manifest) << "the old generation was edited";
    for (const auto& entry : stdfs::directory_iterator(slot)) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == "v1" || (renamed && name == "v2")) << name << " left in the slot";
    }
    const auto status = page.job_status();
    EXPECT_EQ(status, renamed ? "succeeded" : "failed");
    expect_receipts_for_every_snapshot(blocks::saves_local::gta6_save_root(local, "inst1", runtime).snapshots_folder);
  }
}

// A GTA6 save profile job (a new profile made, or a switch) the previous
// release's page started and a crash cut off once its staging folder was
// made, its profile folder moved into place, or the state written. The
// page's first read settles it: the profile state loads whole, a failed
// job leaves it as the cut found it, only listed profiles have folders (no
// staging or half-made profile folder), and the saves in use are the
// player's.
TEST(UpgradeHome, ProfileJobsThePreviousReleaseLeftCutOffSettleWhollyOldOrNew) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::profile_job_settle);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto local = home / "data";
    const auto runtime = home / "runtime";
    const auto place =
        blocks::saves_local::derive_gta6_profile_place(local, blocks::saves_local::gta6_store_key(runtime));
    ASSERT_TRUE(place);
    const auto before = saves::load_save_profiles_ledger(place->state_folder, place->default_scope);
    ASSERT_TRUE(before) << "the profile state does not load";
    const SavesPage page(local, [&] { return blocks::saves_local::gta6_profile_save_root(local, "inst1", runtime); });
    (void)page.call("save.read");
    const auto status = page.job_status();
    const auto after = saves::load_save_profiles_ledger(place->state_folder, place->default_scope);
    ASSERT_TRUE(after) << "the profile state does not load";
    if (status == "succeeded") {
      EXPECT_GE(after->revision, before->revision);
    } else {
      EXPECT_EQ(status, "failed");
      EXPECT_EQ(*after, *before) << "a failed job changed the profiles";
    }
    EXPECT_EQ(ridod::testing::read_bytes(runtime / "data" / "7952987A" / "storage" / "profile.bin"), "profile");
    for (const auto& entry : stdfs::directory_iterator(place->state_folder / "p")) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(std::any_of(after->profiles.begin(), after->profiles.end(),
                              [&](const saves::SaveProfile& p) { return p.scope == name; }))
          << name << " is no listed profile";
    }
    expect_receipts_for_every_snapshot(blocks::saves_local::gta6_save_root(local, "inst1", runtime).snapshots_folder);
  }
}

// A Path of Exile localization apply the previous release started and a
// crash cut off at one of its named points; each scenario is a client of
// its own with its install ledger (the apply's journal) and its plans
// folder, and "client-before" the client as it was before the apply. The
// ledger loads, and the player's restore gives the client's own bytes back
// and leaves a committed receipt without a language.
TEST(UpgradeHome, LocalizationAppliesThePreviousReleaseLeftCutOffRestoreTheClientsOwnBytes) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::localization_restore);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto ledger_path = home / "roaming" / "install_ledger.json";
    {
      auto ledger = poe_localization::InstallLedgerStore::load(ledger_path, ledger::PoeGame::poe1);
      ASSERT_TRUE(ledger) << "refused: " << ledger.error();
    }
    const poe_localization::ResetEnvironment reset{ledger_path, [](const stdfs::path&) -> poe_localization::LocResult<void> { return {}; }, {}};
    auto restored = poe_localization::reset_poe_localization_blocking(reset, home / "client");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(files_with_bytes(home / "client"), files_with_bytes(home / "client-before"))
        << "the client is not wholly its own again";
    auto ledger = poe_localization::InstallLedgerStore::load(ledger_path, ledger::PoeGame::poe1);
    ASSERT_TRUE(ledger);
    auto receipt = ledger->find_poe_ledger_entry(stdfs::canonical(home / "client"));
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->committed);
    EXPECT_FALSE(receipt->language);
  }
}

// A Path of Exile 2 localization the previous release applied and a crash
// cut off in its index protocol: the backup intent recorded, the original
// index copied, or the copy verified. Each scenario is a client with its
// install ledger and plans folder, and "client-before". The ledger loads,
// and the player's restore drops an intent left pending over the game's
// own index, gives every byte of the client back with nothing owed a
// repair, and saves a ledger holding nothing pending.
TEST(UpgradeHome, SecondGameIndexWritesThePreviousReleaseLeftCutOffRestoreTheClientsOwnBytes) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::poe2_restore);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto ledger_path = home / "roaming" / "install_ledger.json";
    auto ledger = poe_localization::InstallLedgerStore::load(ledger_path, ledger::PoeGame::poe2);
    ASSERT_TRUE(ledger) << "refused: " << ledger.error();
    const auto client = stdfs::canonical(home / "client");
    auto restored = poe_localization::restore_poe2_from_ledger(*ledger, client);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->needs_repair, 0u);
    ASSERT_TRUE(ledger->persist_ledger());
    EXPECT_EQ(files_with_bytes(home / "client"), files_with_bytes(home / "client-before"))
        << "the client is not wholly its own again";
    auto again = poe_localization::InstallLedgerStore::load(ledger_path, ledger::PoeGame::poe2);
    ASSERT_TRUE(again) << again.error();
    auto dropped = poe_localization::drop_unfinished_poe2_backup_intent(*again, client);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(*dropped) << "an intent stayed pending";
  }
}


// The stored signed copy below `folder`, as it was signed.
std::optional<json::Value> stored_catalogue(const stdfs::path& folder) {
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (!entry.path().filename().string().ends_with(".signed.json")) continue;
    auto pair = signed_sources::read_signed_record(ridod::testing::read_bytes(entry.path()));
    EXPECT_TRUE(pair) << entry.path();
    if (!pair) return std::nullopt;
    auto document = json::from_text<json::Value>(pair->raw);
    EXPECT_TRUE(document);
    if (!document) return std::nullopt;
    return std::move(*document);
  }
  return std::nullopt;
}

std::set<std::string> item_ids(const json::Value& catalogue) {
  std::set<std::string> ids;
  for (const auto& mod : catalogue.as_object().find("mods")->as_array()) ids.insert(mod.as_object().find("id")->as_string());
  return ids;
}

// The mods catalogue the previous release accepted and stored, signed by
// the maker stand-in of the run that wrote it (its public key beside it):
// the page's cache read answers that copy from the disk (its sequence and
// time, not another or none), and this release's catalogue rules take
// every item it holds. Which items the page then shows depends on the
// tools and runtimes this home knows, none here.
TEST(UpgradeHome, TheModsCatalogueThePreviousReleaseStoredIsServedFromItsCache) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::catalogue_read);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto from = upgrade_corpus_dir() / folder;
    const auto stored = stored_catalogue(from / "data" / "signed-content");
    ASSERT_TRUE(stored) << "the stored copy";
    testing::HostedProgram run;
    ridod::testing::plant_corpus_tree(from / "data", run.local_data());
    const auto key = ridod::testing::read_bytes(from / "maker-key.pub");
    signed_sources::ScopedSignedSourceKeys keys(signed_sources::SignedSourceKeyTexts{key, key});
    ASSERT_TRUE(run.register_commands());
    run.run_setup();
    const auto reply = run.call("mods_catalog_load", R"({"game":"pbz","trigger":"cache"})");
    ASSERT_TRUE(reply.ok) << json::to_text(reply.value);
    json::Value answer = reply.value;
    if (answer.is_string()) {
      auto parsed = json::from_text<json::Value>(answer.as_string());
      ASSERT_TRUE(parsed);
      answer = std::move(*parsed);
    }
    const auto& view = answer.as_object();
    EXPECT_EQ(view.find("source")->as_string(), "cache");
    const json::Value* catalog = view.find("catalog");
    ASSERT_TRUE(catalog != nullptr && catalog->is_object()) << "the stored catalogue was refused";
    for (const auto* member : {"seq", "issuedAt", "game"}) {
      EXPECT_EQ(json::to_text(*catalog->as_object().find(member)), json::to_text(*stored->as_object().find(member)))
          << member << ": not the stored copy";
    }
    auto parsed = content_rules::parse_mods_catalog(json::to_text(*stored), "pbz", content_rules::ManifestPolicy{});
    ASSERT_TRUE(parsed) << parsed.error();
    for (const auto& rejected : parsed->rejected) ADD_FAILURE() << rejected.id.value_or("") << " refused at " << rejected.path;
    std::set<std::string> taken;
    for (const auto& mod : parsed->mods) taken.insert(mod.id);
    EXPECT_EQ(taken, item_ids(*stored)) << "an item the player had is gone";
  }
}

// A community mod the previous release placed, with the player's edit of
// one of its files kept in the mod's user folder (its index and copy): the
// next placement of the mod, an update to the same release here, stages the
// player's copy in place of the shipped file and keeps the index.
TEST(UpgradeHome, PlayerModConfigsThePreviousReleaseKeptComeBackAtTheNextPlacement) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::mods_placement);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto data = home / "data";
    auto state = community_mods::read_mods_state(data);
    ASSERT_TRUE(state) << state.error().display();
    ASSERT_EQ(state->entries.size(), 1u);
    const auto& entry = state->entries.front();
    auto release = mod_transaction::read_verified_mod_receipt(data, entry.receipt_id);
    ASSERT_TRUE(release) << release.error().display();
    auto records = ledger::load_install_ledger(home / "roaming" / "install_ledger.json", ledger::DamagedLedger::leave);
    ASSERT_TRUE(records) << records.error();

    player_configs::StageInputs in;
    in.data_folder = data;
    in.root = home / "game";
    in.game = entry.game;
    in.base = "Bin";
    in.ledger = *records;
    in.current = *state;
    in.targets = {*release};
    in.downloaded = {{entry.mod_id, home / "package"}};
    in.place = {entry.mod_id};
    auto stage = player_configs::stage_player_mod_configs(in);
    ASSERT_TRUE(stage) << stage.error().display();
    auto failure = community_mods::read_mods_failure_record(data, entry.game, in.root);
    ASSERT_TRUE(failure) << failure.error().display();
    EXPECT_TRUE(*failure) << "the failed update the mods page shows is gone";
    const auto user = data / "mods" / "user" / entry.install_id / entry.mod_id;
    const auto index = stage->writes.find(user / "index.json");
    ASSERT_NE(index, stage->writes.end());
    ASSERT_TRUE(index->second) << "the player's index is dropped";
    auto kept = community_mods::read_index(*index->second);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->files.size(), 1u) << "the player's copy";
    const auto staged = stage->staged.at(entry.mod_id);
    EXPECT_EQ(ridod::testing::read_bytes(staged / kept->files.front().path),
              ridod::testing::read_bytes(user / "files" / kept->files.front().path))
        << "the shipped file stands where the player's copy should";
  }
}


// A scenario of the mods' recovery at a game folder, planted from its
// corpus folder: the home, its data folder, its game folder and the
// install ledger where those releases' placement kept it. The game is
// not running.
struct ModsRecoveryHome {
  struct Folders {
    stdfs::path home, data, root, ledger_path;
  } folders;
  explicit ModsRecoveryHome(const std::string& folder) {
    folders.home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    plant_with_empty_folders(upgrade_corpus_dir() / folder, folders.home);
    folders.data = folders.home / "data";
    folders.root = folders.home / "game";
    folders.ledger_path = folders.data / "install_ledger.json";
  }
  Result<void, RuntimeStatus> recover() const {
    const mod_transaction::RunningCheck stopped = [](std::string_view, const stdfs::path&) -> Result<void, RuntimeStatus> {
      return ok;
    };
    return mod_transaction::recover_mod_transaction_of_root(folders.data, folders.root, "pbz", folders.ledger_path,
                                                            stopped);
  }
  // The mods page's recovery, run once: it leaves neither the runtime's
  // journal nor the mods' transaction open.
  void recover_with_no_journal_left_open() const {
    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().display();
    EXPECT_FALSE(stdfs::exists(runtime_journal::runtime_journal_dir(folders.root, folders.ledger_path, "pbz-runtime") /
                               "active.json"))
        << "the runtime journal left open";
    auto transactions = mod_transaction::mod_transaction_dir(folders.data, "pbz", folders.root);
    ASSERT_TRUE(transactions);
    EXPECT_FALSE(stdfs::exists(*transactions / "active.json")) << "the mod transaction left open";
  }
};

// A community mod update (1.0 to 2.0) the previous release started and a
// crash cut off at one of the named points of the mod transaction, of the
// runtime's placement inside it or of the runtime journal; each scenario
// is a home of its own: the data folder (with the install ledger where
// those releases' placement tests kept it) and the game folder. The
// recovery the mods page runs before anything else at that game folder
// settles it: no journal left open, the mod wholly 1.0 or wholly 2.0 in
// its state entry, receipt and game files, and a second recovery changes
// nothing.
TEST(UpgradeHome, ModUpdatesThePreviousReleaseLeftCutOffSettleWhollyOldOrNew) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::mods_recovery);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const ModsRecoveryHome mods(folder);
    ASSERT_NO_FATAL_FAILURE(mods.recover_with_no_journal_left_open());
    const auto& [home, data, root, ledger_path] = mods.folders;

    auto state = community_mods::read_mods_state(data);
    ASSERT_TRUE(state) << state.error().display();
    ASSERT_EQ(state->entries.size(), 1u);
    const auto& entry = state->entries.front();
    auto release = mod_transaction::read_verified_mod_receipt(data, entry.receipt_id);
    ASSERT_TRUE(release) << release.error().display();
    EXPECT_EQ(release->version, entry.installed_version);
    const auto mod = root / "Bin" / "ue4ss" / "Mods" / "Lantern";
    if (entry.installed_version == "2.0") {
      EXPECT_EQ(ridod::testing::read_bytes(mod / "Scripts" / "main.lua"), "print('lantern 2')");
      EXPECT_EQ(ridod::testing::read_bytes(mod / "Scripts" / "more.lua"), "more");
    } else {
      EXPECT_EQ(entry.installed_version, "1.0");
      EXPECT_EQ(ridod::testing::read_bytes(mod / "Scripts" / "main.lua"), "print('lantern')");
      EXPECT_FALSE(stdfs::exists(mod / "Scripts" / "more.lua")) << "half the update";
    }
    EXPECT_EQ(ridod::testing::read_bytes(mod / "enabled.txt"), "on");

    const auto settled = files_with_bytes(home);
    ASSERT_TRUE(mods.recover());
    EXPECT_EQ(files_with_bytes(home), settled) << "a second recovery changed the home";
  }
}

// The removal of a lantern mod, the last one, which takes the runtime away
// with it, that the previous release started and a crash cut off in the
// removal's steps or the install ledger's restore. Each scenario is the
// data folder, the game folder and "game-restored", the game folder as the
// removal leaves it. The mods page's recovery at the game folder settles
// it: no journal open, and either the mod is still installed whole or the
// mod is gone with the game folder as the removal leaves it; a second
// recovery changes nothing.
TEST(UpgradeHome, ModRemovalsThePreviousReleaseLeftCutOffSettleWhollyOldOrNew) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::mods_removal_recovery);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const ModsRecoveryHome mods(folder);
    ASSERT_NO_FATAL_FAILURE(mods.recover_with_no_journal_left_open());
    const auto& [home, data, root, ledger_path] = mods.folders;
    auto state = community_mods::read_mods_state(data);
    ASSERT_TRUE(state) << state.error().display();
    if (state->entries.empty()) {
      EXPECT_EQ(files_with_bytes(root), files_with_bytes(home / "game-restored")) << "the game folder is not back";
    } else {
      ASSERT_EQ(state->entries.size(), 1u);
      EXPECT_EQ(state->entries.front().installed_version, "1.0");
      auto release = mod_transaction::read_verified_mod_receipt(data, state->entries.front().receipt_id);
      ASSERT_TRUE(release) << release.error().display();
      EXPECT_EQ(ridod::testing::read_bytes(root / "Bin" / "ue4ss" / "Mods" / "Lantern" / "Scripts" / "main.lua"),
                "print('lantern')")
          << "half the removal";
    }
    const auto settled = files_with_bytes(home);
    ASSERT_TRUE(mods.recover());
    EXPECT_EQ(files_with_bytes(home), settled) << "a second recovery changed the home";
  }
}

// One tool's mod taken out of a Lost Ark runtime that stays, which the
// previous release started and a crash cut off: its journal's copies, the
// ledger restore's steps, the files, folders, mods list or marker, or the
// commit's retiring. Each scenario is the game root, the roaming folder's
// install ledger and "game-before", the root before the removal. The next
// engine operation's recovery of the root's journals leaves the root
// wholly as before or wholly without the mod (the player's own file back,
// only the mod's enabled line gone), no journal open, and the ledger's
// records of other games untouched.
TEST(UpgradeHome, ToolModRemovalsThePreviousReleaseLeftCutOffSettleWhollyOldOrNew) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::runtime_journal_recovery);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto root = home / "game";
    const auto ledger_path = home / "roaming" / "install_ledger.json";
    ASSERT_TRUE(runtime_journal::recover_all_runtime_journals(root, ledger_path, "lostark-runtime"));
    EXPECT_FALSE(stdfs::exists(runtime_journal::runtime_journal_dir(root, ledger_path, "lostark-runtime") / "active.json"))
        << "the runtime journal left open";
    const auto mods = root / "Bin" / "ue4ss" / "Mods";
    if (files_with_bytes(root) != files_with_bytes(home / "game-before")) {
      EXPECT_FALSE(stdfs::exists(mods / "ToolMod" / "Scripts")) << "half the removal";
      EXPECT_EQ(ridod::testing::read_bytes(mods / "ToolMod" / "enabled.txt"), "player's own enabled.txt");
      EXPECT_EQ(ridod::testing::read_bytes(mods / "mods.txt"), "PlayerMod : 1\nToolMod : 0\n");
      EXPECT_EQ(ridod::testing::read_bytes(root / "Bin" / "ue4ss" / "UE4SS.dll"), "runtime");
    }
    auto saved = ledger::load_ledger_file(ledger_path);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(std::any_of(saved->entries.begin(), saved->entries.end(),
                            [](const ledger::Entry& e) { return e.path == "/poe/x"; }))
        << "another game's record went";
  }
}

std::optional<std::string> content_at(const stdfs::path& path) {
  if (!stdfs::exists(path)) return std::nullopt;
  return ridod::testing::read_bytes(path);
}

// Every file a configuration journal names holds wholly its content before
// the operation (`Era::before`) or wholly the one the operation wrote.
enum class Era : std::uint8_t { before, after };
bool holds_era(const blocks::config::Journal& journal, const stdfs::path& game, Era era) {
  for (const auto& original : journal.originals) {
    const auto now = content_at(game / original.file);
    if (era == Era::before) {
      const auto before = original.before ? std::optional(std::string(original.before->begin(), original.before->end()))
                                          : std::nullopt;
      if (now != before) return false;
    } else if ((now ? std::optional(crypto::sha256_hex(*now)) : std::nullopt) != original.after_sha256) {
      return false;
    }
  }
  return true;
}

// A GTA6 configuration change (three files: one changed, one created, one
// deleted) the previous release's page wrote and a crash cut off at one of
// the named points of its write, or of the rollback that followed; each
// scenario is its work folder and game folder. The settle the change's
// task runs on its pending operation brings it back: every file the
// journal names wholly old or wholly new, the ledger naming the operation
// exactly when new, no work file beside the game files, no pending marker,
// and a second settle changes nothing.
TEST(UpgradeHome, ConfigurationChangesThePreviousReleaseLeftCutOffSettleWhollyOldOrNew) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::config_settle);
  ASSERT_FALSE(folders.empty());
  const blocks::config::GameRunningCheck stopped = [] { return false; };
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto game = home / "game";
    auto root = blocks::config::config_root_path(home / "data", "inst1", game);
    ASSERT_TRUE(root);
    ASSERT_TRUE(stdfs::exists(*root)) << "the work folder the previous release wrote";
    const blocks::config::RootContext context{*root, game};
    // The change's journal, kept by its operation; a cut before the
    // pending marker left the operation unstarted.
    std::vector<blocks::config::Journal> journals;
    for (const auto& entry : stdfs::directory_iterator(*root / "backups")) {
      auto journal = blocks::config::read_config_journal(entry.path());
      ASSERT_TRUE(journal) << "refused: " << payload::task_error_word(journal.error());
      ASSERT_TRUE(*journal) << entry.path();
      journals.push_back(std::move(**journal));
    }
    ASSERT_EQ(journals.size(), 1u) << "the journal of the change";
    const auto& journal = journals.front();
    auto pending = blocks::config::read_config_pending_operation(*root);
    ASSERT_TRUE(pending) << "refused: " << payload::task_error_word(pending.error());
    if (*pending) {
      EXPECT_EQ(**pending, journal.operation);
      auto settled = blocks::config::settle_config_operation(context, **pending, stopped);
      ASSERT_TRUE(settled) << payload::task_error_word(settled.error());
    }
    auto ledger = blocks::config::read_config_ledger(*root);
    ASSERT_TRUE(ledger) << payload::task_error_word(ledger.error());
    const bool committed = ledger->committed == journal.operation;
    EXPECT_TRUE(holds_era(journal, game, committed ? Era::after : Era::before))
        << "the files are neither wholly old nor wholly new";
    EXPECT_FALSE(stdfs::exists(*root / "pending.json")) << "left pending";
    for (const auto& entry : stdfs::recursive_directory_iterator(game)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".ridod-")) << entry.path() << " left beside the files";
    }

    const auto once = files_with_bytes(home);
    auto again = blocks::config::read_config_pending_operation(*root);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(blocks::config::settle_config_operation(context, journal.operation, stopped));
    EXPECT_EQ(files_with_bytes(home), once) << "a second settle changed the home";
  }
}

// An automatic backup's upload the previous release started and a crash
// cut off at one of the upload's named points; each scenario is the queued
// snapshot's folder of an account of its own. This release reads the
// queue, the archive's record and the upload journal its next upload
// resumes from, under the keys the cut one was asked for under.
TEST(UpgradeHome, UploadsThePreviousReleaseLeftCutOffReadForTheirResume) {
  const auto folders = corpus_opened_by(Opening::upload_resume);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir data;
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder, data.path());
    EXPECT_EQ(check_staged_uploads(data.path() / "cloud-saves"), 1u) << "the queued snapshot with its staged upload";
  }
}

}  // namespace
}  // namespace ridod::program
