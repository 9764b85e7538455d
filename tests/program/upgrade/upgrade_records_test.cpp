// The previous release's records that are each a home of their own and
// open at a moment of their own rather than at the program's start: the
// cloud account's generation at the next sign-in; the error reports at the
// start of reporting over the old roaming folder (a clean one, and one an
// unclean exit left); the consent files at the next start; the voice
// manifest the voice page reads from its cache; a restore from the install
// ledger that a crash cut off, at its next run; the save tool's folder its
// extraction left, at the next preparation; the game adapters' and the
// voice pack's installs a crash cut off, at the player's reset or restore;
// the automatic backups' records a stopped program left, at the start-up
// pass; and the runtime program's graphics preference, at the start-up
// sweep; the stored language packages, at the language page's read. Each
// scenario comes from tests/upgrade_corpus through the one
// table of record kinds (record_kinds.hpp) and is read with this release's
// own readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "blocks/game/gpu_preference.hpp"
#include "blocks/logs/run_records.hpp"
#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/release_install.hpp"
#include "commands/block_manifest/sign_in.hpp"
#include "commands/bulletin/bulletin.hpp"
#include "commands/bulletin/bulletin_document.hpp"
#include "commands/aion2_voice/voice_install.hpp"
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/game_adapters/aion2.hpp"
#include "commands/game_finder/finder_rules_source.hpp"
#include "commands/game_adapters/lost_ark.hpp"
#include "commands/game_adapters/throne_and_liberty.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/poe_language/package_preparation.hpp"
#include "commands/poe_language/package_store.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "commands/reports/report_queue.hpp"
#include "commands/reports/reports_state.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "commands/voice_manifest/voice_manifest.hpp"
#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "core/async/spawn.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "discovery/finders.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "saves/cloud_account/account_generation.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/tool/save_tool_install.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"
#include "support_https/https_server.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::upgrade_corpus_dir;
using namespace upgrade_home;

// The Steam account the previous release's sign-in recorded.
constexpr std::uint64_t signed_in_account = 76561198000000007ull;

std::optional<cloud_account::Account> stored_account(const stdfs::path& data) {
  const auto path = data / "cloud-saves" / cloud_account::generation_file_name;
  if (!stdfs::exists(path)) return std::nullopt;
  auto account = json::from_text<cloud_account::Account>(ridod::testing::read_bytes(path));
  EXPECT_TRUE(account) << "the generation record does not parse";
  if (!account) return std::nullopt;
  return std::move(*account);
}

std::optional<std::string> revocation_bytes(const stdfs::path& path) {
  if (!stdfs::exists(path)) return std::nullopt;
  return ridod::testing::read_bytes(path);
}

// The same account signs in again over what the previous release's
// tracker left, whole or cut off at one of its named points. A generation
// it recorded holds, byte for byte, and the player's cloud state stays
// theirs. Over the revoked marker a failed check left, or the steps of
// its recovery a crash cut off, the sign-in recovers as that release's
// would: no marker left, and the new generation accepts no older state.
TEST(UpgradeRecords, CloudAccountRecordsThePreviousReleaseLeftHoldAtTheNextSignIn) {
  const auto folders = corpus_opened_by(Opening::account_sign_in);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    const auto data = home.path() / "data";
    // A revoke cut before its marker left the data folder empty.
    ridod::testing::plant_with_empty_folders(upgrade_corpus_dir() / folder, home.path());
    const auto marker = data / cloud_account::revoked_marker_name;
    const bool revoked = stdfs::exists(marker);
    const auto before = stored_account(data);
    const auto revocation = data / "cloud-saves" / cloud_account::revocation_file_name;
    const auto revocation_before = revocation_bytes(revocation);

    cloud_account::CloudAccountTracker tracker(data);
    tracker.advance(signed_in_account);
    EXPECT_FALSE(tracker.revoked());
    const auto current = tracker.current();
    ASSERT_TRUE(current) << "no generation after the sign-in";
    EXPECT_EQ(current->id, signed_in_account);
    EXPECT_FALSE(stdfs::exists(marker)) << "the revoked marker stayed";
    if (before && !revoked) {
      EXPECT_EQ(*current, *before) << "the recorded generation was replaced";
      EXPECT_EQ(revocation_bytes(revocation), revocation_before);
    } else if (!before && !revoked && !revocation_before) {
      // Nothing of an account is left: the sign-in is a first one.
      EXPECT_TRUE(current->accepts_legacy) << "a home with no cloud state refused its older state";
      EXPECT_TRUE(revocation_bytes(revocation)) << "no revocation id for the first generation";
    } else {
      EXPECT_FALSE(current->accepts_legacy) << "older cloud state accepted after a revocation";
      if (revoked) {
        EXPECT_NE(revocation_bytes(revocation), revocation_before) << "no fresh revocation id";
      }
    }
    EXPECT_EQ(stored_account(data), current);
  }
}

// Error reporting starts over the roaming folder of a run that had it on:
// the player's setting and the collection window hold, the queue opens
// with the report that waited, and the panic the crash handler wrote is
// taken into the queue for upload.
TEST(UpgradeRecords, ErrorReportsThePreviousReleaseQueuedAreStillSent) {
  const auto folders = corpus_opened_by(Opening::reports_start);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    const auto roaming = home.path() / "roaming";
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "roaming", roaming);
    auto enabled = reports::read_report_settings(roaming);
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_TRUE(*enabled) << "the player's choice was undone";

    reports::ReportsOptions options;
    options.roaming_folder = roaming;
    options.local_folder = home.path() / "data";
    options.app_identifier = "com.ridod.tidewell";
    options.feature_available = [] { return true; };
    options.agreement_accepted = [] { return true; };
    options.upload_loop = reports::UploadLoop::off;
    auto state = reports::create_reports_state(options);
    ASSERT_TRUE(state) << state.error();
    auto settings = reports::reports_settings_get(state->get());
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->enabled);

    auto queue = reports::open_report_queue(roaming, reports::WindowContinues::yes, reports::unix_now_seconds());
    ASSERT_TRUE(queue) << queue.error();
    EXPECT_FALSE(stdfs::exists(queue->panic_file())) << "the panic was left outside the queue";
    std::set<std::string> messages;
    for (const auto& report : reports::take_newest_queued_reports(*queue, 10)) messages.insert(report.message);
    EXPECT_EQ(messages, (std::set<std::string>{"TypeError: x is undefined", "thread 'main' panicked"}))
        << "the waiting report and the panic";
  }
}

// Error reporting starts over the roaming folder of a run that had it on
// and ended without its clean exit (its running marker still there): the
// start reads the marker and queues the report of the unclean exit.
TEST(UpgradeRecords, AnUncleanExitThePreviousReleaseLeftIsReported) {
  const auto folders = corpus_opened_by(Opening::reports_unclean_start);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    const auto roaming = home.path() / "roaming";
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "roaming", roaming);
    ASSERT_TRUE(stdfs::exists(reports::running_marker_path(roaming)));
    reports::ReportsOptions options;
    options.roaming_folder = roaming;
    options.local_folder = home.path() / "data";
    options.app_identifier = "com.ridod.tidewell";
    options.feature_available = [] { return true; };
    options.agreement_accepted = [] { return true; };
    options.upload_loop = reports::UploadLoop::off;
    auto state = reports::create_reports_state(options);
    ASSERT_TRUE(state) << state.error();
    auto queue = reports::open_report_queue(roaming, reports::WindowContinues::yes, reports::unix_now_seconds());
    ASSERT_TRUE(queue) << queue.error();
    std::vector<std::string> messages;
    for (const auto& report : reports::take_newest_queued_reports(*queue, 10)) messages.push_back(report.message);
    EXPECT_EQ(messages, std::vector<std::string>{"上次程序没有正常退出"}) << "the unclean exit was not reported";
  }
}

// A restore of a Lost Ark install (two files replaced, one created, one
// folder created) the previous release ran and a crash cut off at one of
// the named points of the restore or of its ledger's write; each scenario
// is the game folder and the roaming folder's install ledger. The next
// restore finishes it: the originals back, the created file and folder
// gone, no backup or temporary file left, the ledger holding nothing of
// the install. Where the ledger was saved before the cut, the restore had
// finished and the next one finds nothing recorded.
TEST(UpgradeRecords, LedgerRestoresThePreviousReleaseLeftCutOffFinishAtTheNextRun) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::ledger_restore);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    ridod::testing::plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto root = home / "game";
    const auto ledger_path = home / "roaming" / "install_ledger.json";
    auto before = ledger::load_ledger_file(ledger_path);
    ASSERT_TRUE(before) << "refused: " << before.error();
    const bool finished = before->entries.empty() && before->created_dirs.empty();

    auto again = ledger::restore_originals_from_ledger(ledger_path, "lostark", root.string(), root / "a.dat");
    if (finished) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), ledger::no_backup_found_text);
    } else {
      ASSERT_TRUE(again) << again.error();
    }
    EXPECT_EQ(ridod::testing::read_bytes(root / "a.dat"), "original a");
    EXPECT_EQ(ridod::testing::read_bytes(root / "b.dat"), "original b");
    EXPECT_FALSE(stdfs::exists(root / "new")) << "the created file";
    EXPECT_FALSE(stdfs::exists(root / "voice")) << "the created folder";
    for (const auto* name : {"a.dat.bak", "b.dat.bak", "a.dat.tmp", "b.dat.tmp"}) {
      EXPECT_FALSE(stdfs::exists(root / name)) << name;
    }
    auto saved = ledger::load_ledger_file(ledger_path);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->entries.empty());
    EXPECT_TRUE(saved->created_dirs.empty());
  }
}

// The save tool's first extraction from the bundled archive, which a
// crash cut off after the staged copy was flushed or after it replaced the
// tool; each scenario is the data folder as the cut left it. The next
// preparation, with this build's pins and bundled archive, ends with the
// proved tool those pins name.
TEST(UpgradeRecords, SaveToolExtractionsThePreviousReleaseLeftCutOffEndWithAProvedTool) {
  const auto folders = corpus_opened_by(Opening::save_tool_preparation);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    const auto data = home.path() / "data";
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "data", data);
    saves::SaveToolPlace place;
    place.pins = saves::built_save_tool_pins("127.0.0.1:1");
    place.data_folder = data;
    place.resource_archive = stdfs::path(RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE);
    async::Runtime runtime;
    auto handle = saves::ensure_save_tool_blocking(runtime, place);
    ASSERT_TRUE(handle) << handle.error().detail;
    EXPECT_EQ(ridod::testing::read_bytes(handle->exe_path), ridod::testing::read_bytes(RIDOD_SAVE_TOOL_STAND_IN_EXE));
  }
}

// Every file below `root` with its bytes, and its folders.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    files[stdfs::relative(entry.path(), root).generic_string()] =
        entry.is_regular_file() ? ridod::testing::read_bytes(entry.path()) : std::string("<folder>");
  }
  return files;
}

using AdapterStep = std::function<Result<void, std::string>(const stdfs::path& package, const stdfs::path& root,
                                                            const stdfs::path& ledger_path)>;

Result<void, std::string> with_loaded_ledger(const stdfs::path& ledger_path,
                                             const std::function<Result<void, std::string>(ledger::Ledger&)>& step) {
  auto loaded = ledger::load_install_ledger(ledger_path, ledger::DamagedLedger::set_aside);
  if (!loaded) return fail(std::move(loaded).error());
  return step(*loaded);
}

Result<void, std::string> reset_by_ledger(std::string_view game, const stdfs::path& root, const stdfs::path& ledger_path,
                                          const stdfs::path& main_file) {
  auto restored = ledger::restore_originals_from_ledger(ledger_path, game, ledger::path_text(root), main_file);
  if (!restored) return fail(std::move(restored).error());
  return ok;
}

// Each game's install and the player's reset, as its page runs them.
struct AdapterGame {
  std::string prefix;
  AdapterStep install;
  AdapterStep reset;
};

const std::vector<AdapterGame>& adapter_games() {
  const AdapterStep tl_install = [](const stdfs::path& package, const stdfs::path& root, const stdfs::path& ledger_path) {
    return with_loaded_ledger(ledger_path, [&](ledger::Ledger& l) {
      return game_adapters::install_tl_localization_package(package, root, l, ledger_path);
    });
  };
  const AdapterStep tl_reset = [](const stdfs::path&, const stdfs::path& root, const stdfs::path& ledger_path) {
    return reset_by_ledger(game_adapters::tl_key, root, ledger_path, root / std::string(game_adapters::tl_reset_target));
  };
  const AdapterStep aion2_install = [](const stdfs::path& package, const stdfs::path& root,
                                       const stdfs::path& ledger_path) {
    return with_loaded_ledger(ledger_path, [&](ledger::Ledger& l) -> Result<void, std::string> {
      game_adapters::PendingAion2Confirmations pending;
      auto done = game_adapters::install_aion2_localization_package(
          game_adapters::Aion2Request{package, root, ledger_path, std::nullopt, std::nullopt}, l, pending, {});
      if (!done) return fail(std::move(done).error());
      return ok;
    });
  };
  const AdapterStep aion2_reset = [](const stdfs::path&, const stdfs::path& root, const stdfs::path& ledger_path) {
    return with_loaded_ledger(ledger_path, [&](ledger::Ledger& l) -> Result<void, std::string> {
      auto restored = game_adapters::restore_aion2_localization(l, root);
      RIDOD_TRY_VOID(ledger::save_install_ledger(ledger_path, l));
      if (!restored) return fail(std::move(restored).error());
      return ok;
    });
  };
  static const std::vector<AdapterGame> games = {
      {"lostark-",
       [](const stdfs::path& package, const stdfs::path& root, const stdfs::path& ledger_path) {
         return with_loaded_ledger(ledger_path, [&](ledger::Ledger& l) {
           return game_adapters::install_lost_ark_font(package, root, root / "EFGame" / "font.lpk", l, ledger_path, {});
         });
       },
       [](const stdfs::path&, const stdfs::path& root, const stdfs::path& ledger_path) {
         return reset_by_ledger(game_adapters::lost_ark_key, root, ledger_path, root / "EFGame" / "font.lpk");
       }},
      {"tl-", tl_install, tl_reset},
      {"aion2-", aion2_install, aion2_reset},
  };
  return games;
}

// A Lost Ark font, Throne and Liberty localization or Aion 2 localization
// install the previous release ran and a crash cut off at one of its named
// points: the ledger just saved, a file just written, or the ledger's own
// first save half done. Each scenario is the game folder, the folder as it
// was before ("game-before"), the install ledger and the package. The
// player's reset then leaves every game file as before the install; where
// the cut came before the ledger recorded anything, the install is run
// again first and its reset does.
TEST(UpgradeRecords, GameAdapterInstallsThePreviousReleaseLeftCutOffResetToTheGamesOwnFiles) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::adapter_reset);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto scenario = stdfs::path(folder).filename().string();
    const auto game = std::find_if(adapter_games().begin(), adapter_games().end(),
                                   [&](const AdapterGame& g) { return scenario.starts_with(g.prefix); });
    ASSERT_NE(game, adapter_games().end());
    const auto home = ridod::testing::upgrade_corpus_games() / scenario;
    ridod::testing::plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto root = home / "game";
    const auto ledger_path = home / "roaming" / "install_ledger.json";
    if (scenario.find("-cut-durable-write-") != std::string::npos) {
      auto again = game->install(home / "package.bin", root, ledger_path);
      ASSERT_TRUE(again) << again.error();
    }
    auto reset = game->reset(home / "package.bin", root, ledger_path);
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(tree_of(root), tree_of(home / "game-before")) << "the game's own files are not back";
  }
}

// The player's consent files as the previous release's writers left them:
// a staged acceptance of an updated agreement, and writes a crash cut off
// at each of their named points (between the acceptance and its receipt,
// after a withdrawal's receipt went, after a staged acceptance was
// promoted). The next start's consent read takes them: every file whole
// and nothing quarantined, the receipt agreeing with the acceptance, no
// staged acceptance left, and a second start changes nothing.
TEST(UpgradeRecords, ConsentFilesThePreviousReleaseLeftSettleAtTheNextStart) {
  const auto folders = corpus_opened_by(Opening::consent_start);
  ASSERT_FALSE(folders.empty());
  constexpr std::string_view now = "2026-01-04T05:06:07.000000000+00:00";
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    const auto data = home.path() / "data";
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "data", data);
    const bool staged = stdfs::exists(data / consent::consent_pending_file);
    {
      ext_tools::ExtToolsState tools;
      auto answer = ext_tools::consent_startup(tools, data, std::nullopt, std::string(now));
      ASSERT_TRUE(answer) << json::to_text(answer.error());
    }
    auto state = consent::read_client_state(data, consent::Quarantine::no);
    ASSERT_TRUE(state) << "refused: " << state.error();
    EXPECT_EQ(consent::has_accepted_agreement(data), state->accepted.has_value())
        << "the receipt does not answer the acceptance";
    if (staged) {
      ASSERT_TRUE(state->accepted) << "the staged acceptance was dropped";
      EXPECT_EQ(state->accepted->via, consent::ConsentStage::update);
    }
    EXPECT_FALSE(stdfs::exists(data / consent::consent_pending_file)) << "the staged acceptance stayed";
    std::map<std::string, std::string> once;
    for (const auto& entry : stdfs::directory_iterator(data)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
      if (entry.is_regular_file()) once[entry.path().filename().string()] = ridod::testing::read_bytes(entry.path());
    }
    ext_tools::ExtToolsState again;
    ASSERT_TRUE(ext_tools::consent_startup(again, data, std::nullopt, std::string(now)));
    for (const auto& [name, bytes] : once) EXPECT_EQ(ridod::testing::read_bytes(data / name), bytes) << name;
  }
}

// The voice manifest the previous release fetched and kept in its signed
// cache, signed by the maker stand-in of that run (its public key beside
// it). With the maker's service failing, the voice page's read answers the
// stored copy: from the cache, with the voice pack that release offered.
TEST(UpgradeRecords, TheVoiceManifestThePreviousReleaseStoredIsServedFromItsCache) {
  const auto folders = corpus_opened_by(Opening::voice_manifest_read);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto from = upgrade_corpus_dir() / folder;
    ridod::testing::TempDir home;
    const auto roaming = home.path() / "roaming";
    ridod::testing::plant_corpus_tree(from / "roaming", roaming);
    ridod::testing::maker::MakerServices maker;
    http::ScopedNetworkOverrides network(maker.overrides());
    maker.set_fault(ridod::testing::maker::Endpoint::voice_manifest, ridod::testing::maker::Fault::server_error);
    const auto key = ridod::testing::read_bytes(from / "maker-key.pub");
    signed_sources::ScopedSignedSourceKeys keys(signed_sources::SignedSourceKeyTexts{key, key});
    async::Runtime runtime{async::Runtime::Options{2, 4}};
    signed_sources::RetryPolicy quick;
    quick.pause = std::chrono::milliseconds(0);
    auto view = async::block_on(runtime, voice_manifest::voice_manifest_in(roaming, quick));
    ASSERT_TRUE(view);
    ASSERT_TRUE(*view) << "the stored copy was refused: " << view->error();
    EXPECT_EQ((*view)->source, "cached");
    auto served = json::from_text<voice_manifest::VoiceManifestView>(ridod::testing::read_bytes(from / "served.json"));
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->pack) << "the previous release offered a pack";
    EXPECT_EQ(json::to_text(json::to_value((*view)->pack).value()), json::to_text(json::to_value(served->pack).value()))
        << "not the pack the previous release offered";
  }
}

// A record file of the pending-backups folder, read as the start-up pass
// reads it, and whether it is one of the outcome markers the saves page
// shows ("unprotected-…") rather than a run still owed its snapshot.
struct LeftRecord {
  saves::PendingBackup pending;
  bool marker = false;
};

std::vector<LeftRecord> records_in(const stdfs::path& folder) {
  std::vector<LeftRecord> out;
  std::error_code error;
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    const auto file = name.starts_with("frozen-") ? it->path() / "pending.json" : it->path();
    if (!stdfs::is_regular_file(file)) continue;
    auto pending = saves::load_pending_backup(folder, file);
    if (pending) out.push_back(LeftRecord{std::move(*pending), name.starts_with("unprotected-")});
  }
  return out;
}

// The automatic backups' records a stopped previous release left: a run's
// record cut off while written, its settle cut off after the snapshot or
// the retention, a freeze before a later launch cut off at each step, a
// store launch's attach and a GTA6 launch's record cut off while they
// moved the earlier record aside, and a launch cut off before its stamp.
// Each scenario is the local data folder, the game's saves and, for the
// launch, the run records, planted where that release wrote them. The
// start-up pass (twice, as every start runs it) takes each record up:
// every run still owed its snapshot ends in exactly one automatic
// snapshot with a whole receipt (a frozen one holding the earlier run's
// saves), no record, frozen copy or staging folder is left, and the
// outcome markers the saves page shows stay, readable, unless a copy of
// their store's saves was made since.
TEST(UpgradeRecords, AutomaticBackupsThePreviousReleaseLeftCutOffEndInOneSnapshotEach) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::auto_backup_take_up);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto scenario = stdfs::path(folder).filename().string();
    const auto home = ridod::testing::upgrade_corpus_games() / scenario;
    ridod::testing::plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto local = home / "data";
    const auto pending_folder = blocks::auto_backup::pending_backups_folder(local);
    std::map<std::string, saves::PendingBackup> owed;
    std::vector<saves::PendingBackup> markers;
    std::set<std::string> stores_copied;
    for (auto& left : records_in(pending_folder)) {
      if (left.marker) {
        markers.push_back(std::move(left.pending));
      } else {
        stores_copied.insert(left.pending.store_key);
        owed.emplace(left.pending.key, std::move(left.pending));
      }
    }
    const bool frozen = scenario.ends_with("freeze-after-rename");

    blocks::auto_backup::AutoBackupSetup setup;
    setup.local_data_folder = local;
    setup.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, "tool"));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    setup.tool_time_limit = std::chrono::seconds(60);
    setup.pbz_steam_account = [](const stdfs::path&) { return 5u; };
    if (stdfs::exists(home / "evidence")) {
      setup.run_evidence_folder = home / "evidence";
      // The launch's run records, read in this release's form.
      for (const auto& entry : stdfs::recursive_directory_iterator(home / "evidence")) {
        if (!entry.is_regular_file() || entry.path().filename() == "latest.json") continue;
        auto record = json::from_text<blocks::logs::RunRecord>(ridod::testing::read_bytes(entry.path()));
        EXPECT_TRUE(record) << "the run record is refused: " << entry.path();
      }
    }
    (void)blocks::auto_backup::take_up_left_records(setup);
    (void)blocks::auto_backup::take_up_left_records(setup);

    for (const auto& [key, pending] : owed) {
      const auto snapshots = blocks::auto_backup::snapshots_folder_of(local, pending);
      auto entries = saves::list_snapshot_folder(snapshots);
      ASSERT_TRUE(entries) << "the snapshots of " << key << " are not listed";
      // Clang 14 lets no lambda capture a structured binding.
      const std::string& run_key = key;
      const auto run = std::count_if(entries->begin(), entries->end(), [&](const saves::SnapshotListEntry& entry) {
        return entry.snapshot_id == run_key && saves::is_automatic_reason(entry.reason);
      });
      EXPECT_EQ(run, 1) << "the run " << key << " has no single automatic snapshot";
      std::error_code error;
      for (stdfs::directory_iterator it(snapshots, error), end; !error && it != end; it.increment(error)) {
        EXPECT_FALSE(it->path().filename().string().ends_with(".retired")) << it->path();
        EXPECT_TRUE(saves::read_snapshot_record(it->path())) << "a snapshot without its receipt: " << it->path();
      }
      if (frozen) {
        auto receipt = saves::read_snapshot_record(snapshots / key);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->tree.at("saves")->files.at("slot.sav").bytes, std::string("earlier run").size())
            << "the frozen copy was not the one taken";
      }
    }
    std::set<std::string> markers_after;
    for (const auto& left : records_in(pending_folder)) {
      EXPECT_TRUE(left.marker) << "the record of " << left.pending.key << " was left pending";
      if (left.marker) markers_after.insert(left.pending.key);
    }
    // A store's markers go once a copy of its saves is made, as in that
    // release; any other stays for the saves page.
    for (const auto& marker : markers) {
      if (stores_copied.contains(marker.store_key)) continue;
      EXPECT_TRUE(markers_after.contains(marker.key)) << "the marker of " << marker.key << " went";
    }
    std::error_code error;
    for (stdfs::directory_iterator it(pending_folder, error), end; !error && it != end; it.increment(error)) {
      const auto name = it->path().filename().string();
      EXPECT_FALSE(name.starts_with("frozen-") || name.starts_with("staging-")) << "left: " << name;
    }
  }
}

// An Aion 2 voice pack install the previous release ran and a crash cut
// off at each of its named points: the ledger's records saved, the loose
// audio half extracted or moved into place, the commit, the stub, the
// companions deleted, the archive not yet deleted. Each scenario is the
// game folder, the folder as it was before ("game-before") and the roaming
// folder with its install ledger and the voice cache. The player's restore
// gives back every game file byte for byte, with nothing owed a repair.
TEST(UpgradeRecords, VoiceInstallsThePreviousReleaseLeftCutOffRestoreTheGamesOwnFiles) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::voice_restore);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    ridod::testing::plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const aion2_voice::VoiceFolders voice{home / "roaming", home / "roaming" / "install_ledger.json"};
    auto restored = aion2_voice::voice_restore_command(voice, ledger::path_text(home / "game"));
    ASSERT_TRUE(restored) << "refused: " << restored.error();
    EXPECT_EQ(restored->needs_repair, 0u);
    EXPECT_EQ(tree_of(home / "game"), tree_of(home / "game-before")) << "the game's own files are not back";
    auto saved = ledger::load_ledger_file(voice.ledger);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->entries.empty()) << "the ledger still holds the install";
  }
}

// The runtime program's graphics preference as the previous release left
// it: applied whole, its apply cut off at each step (the record's or the
// program's own hive's durable write, after the record, after the value)
// and its restore cut off likewise; each scenario is the data folder (the
// records and the own hive), the Wine prefix and the runtime's slot,
// planted where that release wrote them. The start-up sweep keeps a live
// runtime's preference beside its own entry (or the player's entry as it
// was) and never touches Wine's hives; once the runtime is gone, the next
// sweep gives the player's entry back and keeps no record.
TEST(UpgradeRecords, GraphicsPreferencesThePreviousReleaseLeftSettleAtTheNextSweep) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::gpu_preference_sweep);
  ASSERT_FALSE(folders.empty());
  const std::optional<std::string> players_entry("AutoHDREnable=1");
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder, home);
    const auto data = home / "data";
    const blocks::game::GpuPreferenceHives hives{home / "prefix", data / "registry"};
    const auto program = home / "slot" / "Vantle" / "bin" / "vantle.exe";
    const auto wine = ridod::testing::read_bytes(home / "prefix" / "user.reg");
    const auto value = [&] {
      auto read = blocks::game::read_gpu_preference_value(hives, program.string());
      EXPECT_TRUE(read) << "the entry does not read: " << (read ? "" : read.error().message);
      return read ? *read : std::nullopt;
    };
    const auto record = blocks::game::vantle_gpu_preference_key(data, program);
    ASSERT_TRUE(record);

    blocks::game::sweep_vantle_gpu_preferences(hives, data);
    const auto live = value();
    EXPECT_TRUE(live == players_entry || live == blocks::game::compose_gpu_preference_value(players_entry)) << *live;
    stdfs::remove(program);
    blocks::game::sweep_vantle_gpu_preferences(hives, data);
    EXPECT_FALSE(stdfs::exists(*record)) << "the record stayed";
    EXPECT_EQ(value(), players_entry) << "the player's entry is not back";
    EXPECT_EQ(ridod::testing::read_bytes(home / "prefix" / "user.reg"), wine) << "Wine's hive was written";
  }
}

// The Path of Exile language packages the previous release stored: one
// prepared whole, and a second preparation cut after its pointer was
// staged, after the package was moved into place, or after the pointer
// was. The language page's read finds the region's pointer naming a
// package that is there and checks out (the old one, or the new one once
// its pointer moved), and the clean-up keeps it.
TEST(UpgradeRecords, LanguagePackagesThePreviousReleaseStoredAreReadAndKept) {
  const auto folders = corpus_opened_by(Opening::language_package_read);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    const auto packages = home.path() / "packages";
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "packages", packages);
    const bool pointer_moved = folder.ends_with("pointer-moved");
    for (int pass = 0; pass < 2; ++pass) {
      {
        std::lock_guard lock(poe_language::package_cache_lock());
        auto pointer = poe_language::read_poe_region_package_pointer(packages, 5);
        ASSERT_TRUE(pointer) << "refused: " << pointer.error();
        ASSERT_TRUE(*pointer) << "the region's package is gone";
        EXPECT_TRUE(stdfs::exists((*pointer)->archive)) << "the pointer names no package";
      }
      auto verified = poe_language::verify_cached_poe_packages(packages, 5);
      ASSERT_TRUE(verified) << "refused: " << verified.error();
      ASSERT_EQ(verified->size(), 1u);
      EXPECT_EQ(verified->front().version, pointer_moved ? "1.1" : "1.0");
      if (pass == 0) {
        // The clean-up after a preparation, which must keep what the pointer names.
        ASSERT_TRUE(poe_language::clean_poe_packages(packages));
      }
    }
  }
}

// The Path of Exile 2 language packages the previous release stored: two
// versions prepared whole, and a third preparation cut after its pointer
// was staged, after its archive was moved into place, or after the
// pointer was. The language page's listing finds every version the
// pointer names newest first (the third only once its pointer moved), each
// with its archive, and a prepare reads each one back with its payload.
TEST(UpgradeRecords, SecondGameLanguagePackagesThePreviousReleaseStoredAreListedAndLoad) {
  const auto folders = corpus_opened_by(Opening::poe2_language_package_read);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    const auto packages = home.path() / "poe2-localization";
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "poe2-localization", packages);
    std::vector<std::string> expected{"0.5.6", "0.5.5"};
    if (folder.ends_with("pointer-moved")) expected.insert(expected.begin(), "0.5.7");
    const auto versions = [](const std::vector<poe_localization::Poe2PackageMetadata>& listed) {
      std::vector<std::string> out;
      for (const auto& package : listed) out.push_back(package.package_version);
      return out;
    };
    {
      std::lock_guard lock(poe_language::package_cache_lock());
      auto pointer = poe_language::read_poe2_pointer(packages);
      ASSERT_TRUE(pointer) << "refused: " << pointer.error();
      ASSERT_TRUE(*pointer) << "the pointer is gone";
      EXPECT_EQ((*pointer)->server_region_id, 7u);
    }
    auto listed = poe_language::list_cached_poe2_packages(packages, 7);
    ASSERT_TRUE(listed) << "refused: " << listed.error();
    EXPECT_EQ(versions(*listed), expected);
    auto verified = poe_language::list_verified_poe2_packages(packages, 7);
    ASSERT_TRUE(verified) << "refused: " << verified.error();
    ASSERT_EQ(versions(*verified), expected) << "an archive the pointer names is gone";
    for (const auto& package : *verified) {
      SCOPED_TRACE(package.package_version);
      auto loaded = poe_language::load_cached_poe2_package(packages, 7, package);
      ASSERT_TRUE(loaded) << "refused: " << loaded.error();
      ASSERT_EQ(loaded->contents.size(), 1u);
      EXPECT_EQ(loaded->contents.front().size(), package.files.front().size);
    }
  }
}

// The bulletin source's signed copy the previous release kept after a
// fetch, with the seen record of one of its bulletins. Read again while it
// is fresh, it answers the bulletins that release answered, tags and all,
// and stays where it was.
TEST(UpgradeRecords, TheBulletinsSignedCopyThePreviousReleaseKeptIsServed) {
  const auto folders = corpus_opened_by(Opening::bulletin_read);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto from = upgrade_corpus_dir() / folder;
    ridod::testing::TempDir home;
    const auto roaming = home.path() / "roaming";
    ridod::testing::plant_corpus_tree(from / "roaming", roaming);
    const auto cache = roaming / "cache" / "bulletins" / std::string(bulletin::bulletin_source_name);
    const auto stored = ridod::testing::read_bytes(cache / "signed.json");
    bulletin::ScopedBulletinKeys keys(bulletin::BulletinKeyTexts{ridod::testing::read_bytes(from / "maker-key.pub"), ""});
    // No network: a fresh copy is served without asking.
    ridod::testing::maker::MakerServices maker;
    http::ScopedNetworkOverrides network(maker.overrides());
    const auto fetched_at = std::stoull(ridod::testing::read_bytes(from / "fetched-at"));
    async::Runtime runtime{async::Runtime::Options{1, 2}};
    const auto answer = async::block_on(
        runtime, bulletin::bulletin_read_in(std::string(bulletin::bulletin_source_name),
                                            bulletin::bulletin_source_address(), cache, fetched_at + 180));
    ASSERT_TRUE(answer) << "the stored copy was refused";
    EXPECT_EQ(json::to_json_text(*answer).value(), ridod::testing::read_bytes(from / "served.json"))
        << "not the bulletins the previous release answered";
    EXPECT_EQ(ridod::testing::read_bytes(cache / "signed.json"), stored) << "the stored copy was rewritten";
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(cache)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"seen.json", "signed.json"})) << "something was set aside";
  }
}

// Every file under `root` with its bytes, by its path below `root`.
std::map<std::string, std::string> files_below(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out[stdfs::relative(entry.path(), root).generic_string()] = ridod::testing::read_bytes(entry.path());
    }
  }
  return out;
}

// The tools catalogue's accepted copy the previous release stored after a
// fetch of the second series. The next start's load, and a refresh while
// the download service is out of reach, both answer it as the last
// accepted catalogue with its tools, and every stored file stays as it
// was (none set aside).
TEST(UpgradeRecords, TheToolsCatalogueThePreviousReleaseAcceptedIsServedFromItsCopy) {
  const auto folders = corpus_opened_by(Opening::tools_catalogue_read);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto from = upgrade_corpus_dir() / folder;
    ridod::testing::TempDir home;
    const auto data = home.path() / "data";
    ridod::testing::plant_corpus_tree(from / "data", data);
    const auto stored = files_below(data);
    signed_sources::ScopedSignedSourceKeys keys(signed_sources::SignedSourceKeyTexts{
        ridod::testing::read_bytes(from / "first-key.pub"), ridod::testing::read_bytes(from / "second-key.pub")});
    ridod::testing::maker::MakerServices maker;
    http::ScopedNetworkOverrides network(maker.overrides());
    maker.set_fault(ridod::testing::maker::Endpoint::tools_catalogue, ridod::testing::maker::Fault::server_error);
    ext_tools::CatalogueHooks hooks;
    hooks.data_folder = [&]() -> Result<stdfs::path, std::string> { return data; };
    hooks.apply_error_reports = [](bool) {};
    hooks.retry.pause = std::chrono::milliseconds(0);
    async::Runtime runtime{async::Runtime::Options{2, 4}};
    const auto seq = std::stoull(ridod::testing::read_bytes(from / "seq"));
    for (const auto refresh : {ext_tools::CatalogueRefresh::held_or_stored, ext_tools::CatalogueRefresh::from_network}) {
      SCOPED_TRACE(static_cast<int>(refresh));
      ext_tools::ExtToolsState state;
      auto loaded = async::block_on(runtime, ext_tools::load_tools_catalogue(state, hooks, refresh));
      ASSERT_TRUE(loaded);
      const auto& view = *loaded;
      ASSERT_TRUE(view) << "refused: " << view.error();
      EXPECT_EQ(view->source, ext_tools::CatalogueSource::last_accepted);
      EXPECT_EQ(view->seq, seq);
      ASSERT_EQ(view->tools.size(), 1u);
      EXPECT_EQ(view->tools.front().id, "helper");
    }
    const auto after = files_below(data);
    for (const auto& [name, bytes] : stored) {
      const auto kept = after.find(name);
      ASSERT_NE(kept, after.end()) << name << " is gone";
      EXPECT_EQ(kept->second, bytes) << name << " was rewritten";
    }
  }
}

// The finder rules' accepted copy the previous release stored after its
// refresh. The next run's start lays it over the built-in rules, a refresh
// that cannot reach the download service leaves it in force, and every
// stored file stays as it was.
TEST(UpgradeRecords, TheFinderRulesThePreviousReleaseAcceptedAreInForceFromTheirCopy) {
  const auto folders = corpus_opened_by(Opening::finder_rules_load);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto from = upgrade_corpus_dir() / folder;
    ridod::testing::TempDir home;
    const auto data = home.path() / "data";
    ridod::testing::plant_corpus_tree(from / "data", data);
    const auto stored = files_below(data);
    const auto key = ridod::testing::read_bytes(from / "maker-key.pub");
    signed_sources::ScopedSignedSourceKeys keys(signed_sources::SignedSourceKeyTexts{key, key});
    ridod::testing::maker::MakerServices maker;
    http::ScopedNetworkOverrides network(maker.overrides());
    maker.set_fault(ridod::testing::maker::Endpoint::finder_rules, ridod::testing::maker::Fault::server_error);
    game_finder::FinderRulesRefresh refresh;
    refresh.local_data_dir = data;
    refresh.address = "https://" + maker.hosts().download + "/finder/v1/finder-rules.json";
    discovery::FinderService service;
    auto loader = std::make_shared<game_finder::FinderRulesLoader>(service, refresh);
    const auto label = ridod::testing::read_bytes(from / "pbz-label");
    const auto expect_the_copy = [&] {
      const auto in_force = service.rules_in_force();
      ASSERT_EQ(in_force.identity, discovery::FinderRulesIdentity::cached) << "the stored copy was refused";
      ASSERT_FALSE(in_force.rules->at("pbz").empty());
      EXPECT_EQ(in_force.rules->at("pbz")[0].label, label);
    };
    loader->load_cached();
    expect_the_copy();
    async::Runtime runtime{async::Runtime::Options{2, 4}};
    ASSERT_TRUE(async::block_on(runtime, loader->ensure_remote_finder_rules(runtime)));
    expect_the_copy();
    EXPECT_EQ(files_below(data), stored) << "the stored copy was touched";
  }
}

// The block list the previous release accepted and the release it
// installed for the block page. The next start loads the list as the one
// in force, and the page opens the installed release from its folder
// without downloading anything; no stored file is set aside.
TEST(UpgradeRecords, TheBlockListAndReleaseThePreviousReleaseStoredOpenTheBlockPage) {
  const auto folders = corpus_opened_by(Opening::block_page_open);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto from = upgrade_corpus_dir() / folder;
    ridod::testing::TempDir home;
    const auto data = home.path() / "data";
    ridod::testing::plant_corpus_tree(from / "data", data);
    const auto stored = files_below(data);
    ridod::testing::TestHttpsServer server;
    http::ScopedNetworkOverrides network(server.overrides());
    auto state = block_manifest::make_block_list_state(
        {std::string(block_manifest::normal_app_identifier), ridod::testing::read_bytes(from / "list-key.pub"), data,
         std::string(ridod::testing::test_download_host)});
    ASSERT_NE(state, nullptr);
    state->ensure_loaded();
    const auto snapshot = state->snapshot();
    EXPECT_EQ(snapshot.load, block_manifest::BlockListLoad::loaded);
    ASSERT_TRUE(snapshot.current) << "the stored list was refused";
    async::Runtime runtime{async::Runtime::Options{2, 4}};
    {
      block_manifest::BlockReleaseApp app{runtime, state, std::make_shared<block_manifest::SignInState>(), data};
      app.install_lock = async::AsyncRwLock::make();
      // The primary's installation alone: an installed release opens as it is.
      auto opened = async::block_on(runtime, block_manifest::ensure_block_release(std::move(app), "gta6", std::nullopt, 1));
      ASSERT_TRUE(opened);
      ASSERT_TRUE(*opened) << "the installed release was refused: " << opened->error().word();
      EXPECT_EQ(block_manifest::block_release_digest((**opened)->release),
                ridod::testing::read_bytes(from / "release-digest"));
    }
    EXPECT_TRUE(server.requests().empty()) << "the installed release was fetched again";
    const auto after = files_below(data);
    for (const auto& [name, bytes] : stored) {
      const auto kept = after.find(name);
      ASSERT_NE(kept, after.end()) << name << " is gone";
      EXPECT_EQ(kept->second, bytes) << name << " was rewritten";
    }
  }
}

}  // namespace
}  // namespace ridod::program
