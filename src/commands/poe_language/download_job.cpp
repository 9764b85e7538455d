/*
 * Runs one language-package download from the argument checks to the stored package, and stops it
 * on request. After the checks the download takes the install's operation guard, then the
 * program-wide job slot; a race between transfer, cancel and end of sign-in then decides how it
 * goes on. A fetched package passes, together with the guard, to the preparation on the blocking
 * pool, while the other ends remove the files and report a text. Both entry points meet in the
 * shared job, whose state leaves running by compare-and-exchange, so either the commit or the
 * cancel wins.
 */
#include "commands/poe_language/download_job.hpp"

#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "commands/pack_cache/language_pack_race.hpp"
#include "commands/pack_cache/stage_progress.hpp"
#include "commands/poe_language/language_catalogue.hpp"
#include "commands/poe_language/package_preparation.hpp"
#include "commands/poe_localization/guarded_files.hpp"
#include "core/crypto/hex.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"
#include "commands/poe_language/localization_download.hpp"

namespace ridod::poe_language {

namespace stdfs = std::filesystem;
namespace pl = poe_localization;
using K = pl::LocalizationErrorKind;
using shell::LanguageDownloadState;

namespace {

// The download and its cancel both build the key here from the canonical path, so two spellings of
// one folder give the same key and the cancel finds its job.
std::string install_key_of(Game game, const stdfs::path& canonical) {
  return ledger::poe_install_key(ledger::path_text(canonical),
                                 game == Game::poe2 ? ledger::PoeGame::poe2 : ledger::PoeGame::poe1);
}

// 32 random bytes become 64 lower-case hex digits. A random source that fails gives nullopt, so
// the caller stops instead of naming a file after the zeroed buffer.
std::optional<std::string> nonce(const LanguageServices& services) {
  std::array<std::uint8_t, 32> bytes{};
  if (!services.random(std::span<std::uint8_t>(bytes))) return std::nullopt;
  return crypto::hex_lower(std::span<const std::uint8_t>(bytes));
}

// A missing file counts as removed.
Result<void, std::string> remove_if_there(const stdfs::path& file) {
  auto removed = platform::remove_file(file);
  if (!removed && !removed.error().is_not_found()) return fail(pl::error_text(removed.error()));
  return ok;
}

// Completes once a cancel was asked for; the job is woken by the cancel,
// the wait re-reads the state after every wake-up or short pause.
asio::awaitable<void> wait_for_cancel(std::shared_ptr<shell::LanguageDownloadJob> job) {
  // No other state ends this loop, so it has to run beside something that can end first. Holding
  // the job by value keeps it alive across the sleeps.
  while (job->state.load() != LanguageDownloadState::cancel_requested) {
    co_await async::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

asio::awaitable<Result<void, std::string>> run_language_package_download(const LanguageServices& services,
                                                                        async::Runtime& runtime, Game game,
                                                                        std::string install_path,
                                                                        std::uint32_t server_region,
                                                                        std::string operation_id) {
  if (game == Game::poe1 && server_region != 2 && server_region != 5) {
    co_return fail(pl::kind_message_text(K::new_package_pending, "invalid server region"));
  }
  if (game == Game::poe2 && server_region == 0) {
    co_return fail(pl::kind_message_text(K::new_package_pending, "invalid Steam server region"));
  }
  // Links are looked for before canonicalize, which resolves them and would hide them from the
  // second check below.
  RIDOD_CO_TRY(pl::reject_reparse_points_in_path(install_path));
  auto canonical_path = platform::canonicalize(install_path);
  if (!canonical_path) co_return fail(pl::error_text(canonical_path.error()));
  const auto root = *canonical_path;
  RIDOD_CO_TRY(pl::reject_reparse_points_in_path(root));
  RIDOD_CO_TRY(services.running_check(game, root));
  if (game == Game::poe2) {
    RIDOD_CO_TRY(check_poe2_install_ready(services, root));
  } else if (pl::path_entry_exists(root / "Content.ggpk")) {
    co_return fail(pl::kind_message_text(K::official_client_confirmation, pl::detail::ggpk_unsupported));
  }
  // Optional, so that the guard can be handed to the preparation later. Declared before the
  // registration, it is destroyed after it on an early return.
  std::optional<pl::OperationGuard> guard;
  guard.emplace(RIDOD_CO_TRY(services.registry->begin_localization_operation(root)));
  auto registration = RIDOD_CO_TRY(
      shell::begin_localization_download(shell::language_download_slot(), install_key_of(game, root), operation_id));
  const auto job = registration.job();

  // The program starts its sign-in store after the commands are registered:
  // it is asked for at each download.
  const std::shared_ptr<sessions::Sessions> signed_in =
      services.sessions ? services.sessions : services.session_source ? services.session_source() : nullptr;
  if (!signed_in) co_return fail(std::string(sessions::session_unavailable_text));
  const auto identity = signed_in->identity();
  if (!identity.signed_in) co_return fail(std::string(sessions::session_unavailable_text));
  // The generation ties the catalogue requests, the wait for the session's end and the preparation
  // to this one sign-in; a later sign-in does not take the download over.
  const auto stamp = identity.generation;
  const auto folder = RIDOD_CO_TRY(packages_folder(services, game));
  if (auto made = platform::make_directories(folder); !made) co_return fail(pl::error_text(made.error()));
  const auto first = nonce(services);
  if (!first) co_return fail(std::string(shell::localization_nonce_failed_text));
  const auto download = folder / ("download-" + *first + ".zip");
  // Removes the download file on every early way out, exceptions included. Resetting `file`
  // disarms it, once the file is gone or has a new owner.
  struct OwnedFile {
    std::optional<stdfs::path> file;
    ~OwnedFile() {
      if (file) (void)platform::remove_file(*file);
    }
  } owned{download};
  const auto second = nonce(services);
  if (!second) co_return fail(std::string(shell::localization_nonce_failed_text));
  const auto progress_key = pack_cache::language_job_game_key(*second);

  const shell::LocalizationDownloadProgressRelay relay(install_path, server_region, operation_id,
                                                       game == Game::poe2 ? shell::PoeGame::poe2 : shell::PoeGame::poe1,
                                                       services.emit);
  // Shared because the resolve step fills it inside the race, which is moved away, while the
  // commit below reads it afterwards.
  auto version = std::make_shared<std::optional<std::string>>();
  pack_cache::LanguagePackRace race;
  race.fetch.runtime = &runtime;
  race.fetch.cache_folder = services.pack_cache_folder;
  race.fetch.destination = download;
  race.fetch.game_key = progress_key;
  race.fetch.emit = [relay, event = pack_cache::progress_event_name(progress_key)](const std::string& name,
                                                                                  json::Value payload) {
    // Events under another name are dropped, so the page sees progress of this download's own key
    // only.
    if (name == event) relay(json::to_text(payload));
  };
  CatalogueRequest catalogue{game, server_region, signed_in, stamp, services.api_origin};
  race.resolve = [catalogue, version]() -> asio::awaitable<Result<pack_cache::ResolvedLanguagePackage, std::string>> {
    auto found = co_await fetch_language_package_metadata(catalogue);
    if (!found) co_return fail(std::move(found).error());
    *version = found->version;
    co_return pack_cache::ResolvedLanguagePackage{found->url, found->version};
  };
  race.cancelled = [job]() { return wait_for_cancel(job); };
  race.session_ended = [sessions = signed_in, stamp]() { return sessions->wait_session_end(stamp); };
  auto outcome = co_await pack_cache::race_language_pack_fetch(std::move(race));

  // The end `fetched` says only that the transfer finished first; it may have finished with an
  // error, which goes on to the clean-up below.
  if (outcome.end == pack_cache::LanguagePackRaceEnd::fetched && outcome.fetched) {
    auto running = LanguageDownloadState::running;
    // The cancel tries to move the same state from running to cancel_requested, so only one of the
    // two exchanges succeeds. From here on a cancel finds committing and answers false.
    if (!job->state.compare_exchange_strong(running, LanguageDownloadState::committing)) {
      // A cancel came between the end of the transfer and the commit.
      RIDOD_CO_TRY(remove_if_there(download));
      // Disarmed only after the removal succeeded; had it failed, the function would have returned
      // its error with cleaned_up still false.
      owned.file.reset();
      job->cleaned_up.store(true);
      co_return fail(std::string(download_cancelled_text));
    }
    auto request = std::make_shared<PackagePreparation>();
    request->download_path = download;
    request->version = version->value_or("");
    request->packages_folder = folder;
    // The guard moves along, so the install stays reserved while the package is prepared. Moving
    // from the optional's value leaves the optional itself engaged, hence the reset.
    request->guard.emplace(std::move(*guard));
    guard.reset();
    request->sessions = signed_in;
    request->session_stamp = stamp;
    request->server_region = server_region;
    request->game = game;
    owned.file.reset();  // preparation owns it now
    const LanguageServices* prepared_with = &services;
    // The preparation stays owned by this frame. The awaited call's
    // function object holds plain pointers only and its result is taken
    // into a named value: this compiler's coroutines destroyed a
    // shared_ptr held by a temporary of a `co_return co_await` twice here,
    // freeing the preparation while it was still in use.
    PackagePreparation* const prepared_request = request.get();
    auto prepared = co_await async::run_blocking(runtime, [prepared_with, prepared_request]() -> Result<void, std::string> {
      return prepare_language_package(std::move(*prepared_request), *prepared_with);
    });
    co_return prepared;
  }

  std::string text;
  switch (outcome.end) {
    case pack_cache::LanguagePackRaceEnd::cancelled: text = std::string(download_cancelled_text); break;
    case pack_cache::LanguagePackRaceEnd::session_ended: text = std::string(sessions::session_unavailable_text); break;
    // A successful fetch has already returned above, so an error is present here.
    case pack_cache::LanguagePackRaceEnd::fetched: text = outcome.fetched.error(); break;
  }
  // With a key "abc" the partial file is "abc.part" in the pack cache; without a key there is no
  // partial file to look for.
  if (outcome.cache_key) {
    stdfs::path cache = services.pack_cache_folder.value_or(stdfs::path());
    // No configured folder means the default one under the roaming data directory, which has to
    // match the place the transfer wrote to.
    if (!services.pack_cache_folder) {
      auto roaming = fs::resolve_roaming_data_dir();
      if (!roaming) co_return fail(pl::error_text(roaming.error()));
      cache = *roaming / "cache" / "packs";
    }
    RIDOD_CO_TRY(remove_if_there(cache / (*outcome.cache_key + ".part")));
  }
  RIDOD_CO_TRY(remove_if_there(download));
  owned.file.reset();
  // Set last, after both removals: an earlier failure leaves it false, and the waiting cancel then
  // answers false.
  job->cleaned_up.store(true);
  co_return fail(std::move(text));
}

// Blocks the calling thread until the job has finished, so it must not run on the thread that
// drives the download. An install path that can't be canonicalized is a failure, not a false.
Result<bool, std::string> cancel_language_package_download(Game game, const std::string& install_path,
                                                           const std::string& operation_id) {
  auto canonical = platform::canonicalize(install_path);
  if (!canonical) return fail(pl::error_text(canonical.error()));
  const auto key = install_key_of(game, *canonical);
  auto job = shell::language_download_slot().current();
  // The operation id keeps a late cancel from stopping a newer download of the same install.
  if (!job || job->install_key != key || job->operation_id != operation_id) return false;
  auto running = LanguageDownloadState::running;
  if (!job->state.compare_exchange_strong(running, LanguageDownloadState::cancel_requested)) {
    // A failed exchange has written the actual state into `running`. If it is cancel_requested, an
    // earlier cancel got there first and this one waits for the same result; committing or
    // finished is too late.
    if (running != LanguageDownloadState::cancel_requested) return false;
  } else {
    job->wake_all();
  }
  for (;;) {
    // The generation is read before the state. A wake-up that falls between the state check and
    // the wait then has a newer generation than `seen`, so it is not lost.
    const auto seen = job->wake_generation();
    if (job->state.load() == LanguageDownloadState::finished) return job->cleaned_up.load();
    job->wait_for_wake_after(seen);
  }
}

}  // namespace ridod::poe_language
