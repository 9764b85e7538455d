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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "blocks/saves/local_saves_fixture.hpp"
#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/mod_list.hpp"
#include "commands/account_link/link_store.hpp"
#include "commands/aion2_voice/voice_download.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/ext_tools/facts_file.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "commands/poe_localization/localization_ledger.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/payload/cloud_save_records.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "games/slots/gta6_slots.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::upgrade_corpus_dir;

// What opens a kind's scenarios: the program's start, all of them
// together in the one home; or, for scenarios that are each a home of
// their own (their own data folder, task journal or install ledger)
// planted at the place their records name, the saves page's first read or
// the localization's restore of the client.
enum class Opening : std::uint8_t { program_start, saves_page, localization_restore };

struct RecordKind {
  std::string kind;
  // Folders of the corpus holding the kind's files; none while pending.
  std::vector<std::string> corpus;
  // Why the kind has no previous-release file yet.
  std::string pending;
  Opening opened_by = Opening::program_start;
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
      {"managed retained artifact records (retained-mods/)", {"managed/pbz-retained"}, {}},
      {"managed task rows (managed-tasks.json), one finished, one queued", {"tasks/managed-rows"}, {}},
      {"GTA6 slot marker, binding and declined marker", {"slots/gta6-claimed"}, {}},
      {"local save receipts and task rows (snapshot.json, save-tasks.json)", {"saves/pbz-saves"}, {}},
      {"local save restore journals, cut at each crash point of the previous release",
       {"saves/gta6-restore-cut-snapshot-receipt-pending", "saves/gta6-restore-cut-save-replace-work-folder",
        "saves/gta6-restore-cut-save-replace-replacement", "saves/gta6-restore-cut-save-replace-journal",
        "saves/gta6-restore-cut-save-replace-original-moved", "saves/gta6-restore-cut-save-replace-replacement-moved",
        "saves/gta6-restore-cut-save-replace-committed"},
       {},
       Opening::saves_page},
      {"localization apply journal (install ledger receipts), cut at each crash point of the previous release",
       {"localization/poe1-apply-cut-poe-localization-apply-pending-receipt",
        "localization/poe1-apply-cut-poe-localization-apply-registered-1",
        "localization/poe1-apply-cut-poe-localization-apply-registered-2",
        "localization/poe1-apply-cut-poe-localization-apply-registered-3",
        "localization/poe1-apply-cut-poe-localization-apply-bundle-written",
        "localization/poe1-apply-cut-poe-localization-apply-temporary-index",
        "localization/poe1-apply-cut-poe-localization-apply-index-moved",
        "localization/poe1-apply-cut-poe-localization-apply-before-commit"},
       {},
       Opening::localization_restore},
      {"pending automatic backups and Steam installation records", {"saves/pbz-pending"}, {}},
      {"cloud upload staging (prepared.json, upload.json)", {"cloud/upload-staged"}, {}},
      {"install ledger (install_ledger.json, roaming folder)", {"install_ledger/poe-and-mods"}, {}},
      {"localization facts (tools/<id>/facts.json)", {"localization/poe2-facts"}, {}},
      {"account-link records (account-link/, a tool's poe-link.json and owner stamp)", {"account_link/poe-bound"}, {}},
      {"game executable digest cache (cache/runtime-exe)", {"caches/exe-digest"}, {}},
      {"caches of the mods catalogue and the player's mod configs index", {}, "not yet generated"},
      {"resumable download checkpoints", {"downloads/voice-part"}, {}},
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
      // Installed, its archive kept for a later enable or repair.
      {"pbz-retained", false, {"alpha"}},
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
// automatic backup once it is a snapshot.
bool settled_by_design(const std::string& relative) {
  const auto name = stdfs::path(relative).filename().string();
  return name == "active.json" || name == "active.progress" || relative.find("/blobs/") != std::string::npos ||
         relative.find("/staging/") != std::string::npos || relative.starts_with("local-saves/pending-backups/");
}

// Puts one scenario of the corpus where the previous release left it: its
// "data" in the local data folder, its "roaming" in the roaming one, and
// every other folder (a game or runtime folder its records name by path)
// back at "/tmp/ridod-upgrade-corpus/<scenario>/". A cloud scenario is a
// piece of the data folder; the install ledger of the oldest releases lay
// in the data folder and is read from the roaming one.
void plant_in_home(const std::string& folder, const stdfs::path& data, const stdfs::path& roaming) {
  const auto from = upgrade_corpus_dir() / folder;
  if (folder.starts_with("managed/")) return;
  if (folder.starts_with("cloud/")) {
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

// The statuses of every row of a task store.
template <class Store>
std::multiset<std::string> row_statuses(Store& store) {
  std::multiset<std::string> out;
  auto rows = store.list_rows();
  EXPECT_TRUE(rows) << "the task journal";
  if (!rows) return out;
  for (const auto& row : *rows) {
    auto state = json::to_value(row.snapshot.state);
    EXPECT_TRUE(state);
    if (state) out.insert(state->as_object().find("status")->as_string());
  }
  return out;
}

TEST(UpgradeHome, AHomeThePreviousReleaseLeftOpensWithNothingSetAsideRefusedOrPending) {
  ridod::testing::CorpusLock lock;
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
  EXPECT_EQ(progress_files, 4u);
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
      for (const auto& snapshot : stdfs::directory_iterator(owner.path())) {
        EXPECT_TRUE(saves::read_snapshot_record(snapshot.path())) << snapshot.path() << " lost its receipt";
        ++receipts;
      }
    }
    EXPECT_EQ(receipts, 2u) << "the player's snapshot and the restore's protection snapshot";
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
    const auto snapshot = data / "local-saves" / "pbz" / "snapshots" / pending_store_key / "1bf6fedf9318f43e65f283e1bbb47f1b";
    const auto backups = run.ctx().states().auto_backups;
    ASSERT_TRUE(backups);
    const auto taken_up = [&] {
      if (!stdfs::exists(live)) return saves::read_snapshot_record(snapshot).has_value();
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

  // The staged upload: its archive's record and its upload journal, which
  // the next upload of the queued snapshot resumes from.
  {
    const auto staging = data / "cloud-saves" / "76561198000000004" / "gta6" / "20260102T030405Z-0002";
    auto journal = cloud_transfer::read_transfer_checkpoint(staging / "upload.json");
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_TRUE(journal->has_value()) << "the upload journal";
    EXPECT_TRUE((*journal)->upload_id) << "the upload it resumes";
    auto receipt = cloud_transfer::read_checkpoint_bytes(staging / "prepared.json");
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(payload::read_prepared_receipt(*receipt)) << "the archive's record";
  }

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

// The corpus folders of every kind `opening` opens.
std::vector<std::string> corpus_opened_by(Opening opening) {
  std::vector<std::string> out;
  for (const auto& row : record_kinds()) {
    if (row.opened_by == opening) out.insert(out.end(), row.corpus.begin(), row.corpus.end());
  }
  return out;
}

// Git keeps no empty folder, and a cut restore's recovery needs the empty
// folders of its work folder: the scenario names those its writer left in
// ".empty-folders" (one path a line, relative to it), made again here.
void plant_with_empty_folders(const stdfs::path& from, const stdfs::path& to) {
  ridod::testing::plant_corpus_tree(from, to);
  const auto listing = from / ".empty-folders";
  if (!stdfs::exists(listing)) return;
  stdfs::remove(to / ".empty-folders");
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) stdfs::create_directories(to / line);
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
    auto permit = std::make_shared<blocks::PagePermit>();
    auto service = blocks::saves_local::open_page_save_service(local, "gta6", permit);
    ASSERT_TRUE(service);
    service->neighbours.resolve_root = [&](const payload::Scope&) -> Result<blocks::saves_local::SaveRoot, payload::TaskError> {
      return blocks::saves_local::gta6_save_root(local, "inst1", runtime);
    };
    const blocks::saves_local::SavePageCall page{blocks::CallerView{"main", std::string(blocks::app_origin)}, 1,
                                                 std::string(64, 'a'), "inst1"};
    const auto call = [&](std::string_view name) {
      auto request = json::from_text<json::Value>(R"({"name":")" + std::string(name) + R"(","args":{"installId":"inst1"}})");
      auto answer = blocks::saves_local::handle_local_save_call(service, page, *request);
      EXPECT_TRUE(answer) << name << ": " << (answer ? "" : payload::task_error_word(answer.error()));
      return answer ? std::move(*answer) : json::Value();
    };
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

}  // namespace
}  // namespace ridod::program
