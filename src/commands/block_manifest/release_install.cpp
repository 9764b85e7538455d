/*
 * Finds, downloads and installs the release of a game page and returns it loaded.
 * ensure_block_release decides how long to wait for a fresh block list and calls
 * install_block_release with a matching mode. That one looks in the store first and, in full mode,
 * fetches the primary into a staging folder, loads it there as a test, and only then moves it to
 * its final name. Around each slow step the sign-in identity and the release in force are compared
 * again with those at the start, so a change in between ends the work as revoked.
 */
#include "commands/block_manifest/release_install.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/block_manifest/block_list_source.hpp"
#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/http/client.hpp"
#include "core/transfer/engine.hpp"
#include "platform/fs.hpp"
#include "core/async/spawn.hpp"

namespace ridod::block_manifest {
namespace {

using K = BlockPageFailureKind;
using Loaded = std::unique_ptr<LoadedBlockRelease>;

std::string file_of(const PlannedArtifact& p) { return std::string(artifact_file_name(p.kind)); }

// The rule of the re-check that every step of an installation passes.
std::optional<ReleaseAssignment> recheck(const InstallContext& c, const SignInIdentity& identity, InstallMode mode,
                                         std::string_view game_key, const Release& candidate,
                                         const std::vector<PlannedArtifact>& plan, const ReleaseAssignment& started,
                                         const std::optional<CohortChoice>& cohort) {
  // A change of the signed-in identity since the start ends the installation, even if the release
  // is still in force.
  if (c.sessions.read() != identity) return std::nullopt;
  auto now_in_force = current_block_release_for_game(c.state, game_key, cohort);
  if (!now_in_force) return std::nullopt;
  // block_signing_keys_agree also accepts a candidate that is now the fallback. This mode must
  // not, so a release moved from primary to fallback is refused here.
  if (mode == InstallMode::installed_primary && !(candidate == now_in_force->primary)) return std::nullopt;
  if (!block_signing_keys_agree(started, *now_in_force, game_key, candidate, plan)) return std::nullopt;
  return now_in_force;
}

void remove_staging(const std::filesystem::path& staging) {
  // Despite its name, the call gives a true result when the path may be used. Without the test a
  // link put in place of the folder could lead the removal elsewhere. A failed removal is ignored,
  // as the installation's result does not depend on it.
  if (fs::refuse_link_or_reparse_path(staging)) (void)platform::remove_tree(staging);
}

// Collects the folder names that pruning must spare. Default and rollout assignments both count,
// whatever cohort was chosen, so a release of the other group is not deleted. With no enabled
// block for the game the set is empty.
std::set<std::string> assigned_digests(const ReleaseAssignment& a, std::string_view game_key) {
  std::set<std::string> keep;
  for (const auto& block : a.list->manifest().blocks) {
    if (block.game_key != game_key || !block.enabled) continue;
    const auto add = [&](const Assignment& as) {
      keep.insert(block_release_digest(as.primary));
      if (as.fallback) keep.insert(block_release_digest(*as.fallback));
    };
    if (block.default_assignment) add(*block.default_assignment);
    if (block.rollout) add(block.rollout->assignment);
  }
  return keep;
}

}  // namespace

// Tells whether work begun under one list may go on under the list now in force: same channel, the
// candidate still assigned, and each planned artifact signed by the same key as before.
bool block_signing_keys_agree(const ReleaseAssignment& started, const ReleaseAssignment& now_in_force,
                              std::string_view game_key, const Release& candidate,
                              const std::vector<PlannedArtifact>& plan) {
  if (started.channel != now_in_force.channel) return false;
  // The candidate may have changed places between primary and fallback; it only has to be one of
  // the two.
  if (!(candidate == now_in_force.primary) && !(now_in_force.fallback && candidate == *now_in_force.fallback))
    return false;
  // With the same list both lookups would find the same registrations, and with an empty plan
  // there is no key to compare.
  if (started.list == now_in_force.list || plan.empty()) return true;
  for (const auto& artifact : plan) {
    // The artifact kind is part of the lookup, so a key that stays listed but is no longer found
    // for page packages fails a plan that contains one.
    const auto* a = find_signing_registration(started.list->manifest().keys, game_key, artifact.key_id, artifact.kind);
    const auto* b =
        find_signing_registration(now_in_force.list->manifest().keys, game_key, artifact.key_id, artifact.kind);
    if (!a || !b) return false;
    // The keys are compared by the fingerprint worked out from public_key, so a key_id that is
    // kept while its key is replaced does not pass as unchanged.
    const auto ka = content_rules::describe_minisign_public_key(a->public_key);
    const auto kb = content_rules::describe_minisign_public_key(b->public_key);
    if (!ka || !kb || ka->fingerprint != kb->fingerprint) return false;
  }
  return true;
}

// Every caller shares this one lock, made at the first call. Separate locks would let two full
// installations change the same folders at once.
std::shared_ptr<async::AsyncRwLock> block_release_install_lock() {
  static const auto lock = async::AsyncRwLock::make();
  return lock;
}

// The folder and the plan are taken by value, so they live in the coroutine's own frame across its
// suspensions; the runtime is a reference and must outlive it. The signature is fetched only after
// the file itself has arrived.
asio::awaitable<PageResult<void>> fetch_block_release_artifact(async::Runtime& runtime, std::filesystem::path staging,
                                                               PlannedArtifact planned) {
  const std::string name = file_of(planned);
  // The file's own digest is the engine's version: a checkpoint then only
  // ever continues this very file, and a release version with build
  // metadata ("1.0.0+b7") is no file version the engine could refuse.
  const transfer::DownloadSource source{planned.url, planned.sha256, planned.size, planned.sha256};
  transfer::DownloadOptions options;  // 2, 5 and 10 seconds
  options.no_redirects = true;
  options.validator_mode = true;
  const transfer::DownloadControl control;
  // Named before the await (a temporary in an awaited call is destroyed
  // twice by GCC 12).
  std::optional<std::string> file_name = name;
  transfer::ProgressCallback no_progress;
  auto download = transfer::download_resumable(runtime, staging, file_name, source, options, control, no_progress);
  auto downloaded = co_await std::move(download);
  // Any download failure is reported as network, without a file name; the timed wrapper turns it
  // into network_asset and adds the name.
  if (!downloaded) co_return fail(page_failure(K::network));

  auto client = http::Client::create(transfer::default_download_profile(true));
  if (!client) co_return fail(page_failure(K::network));
  auto url = signed_sources::build_source_url(planned.url + ".minisig", std::nullopt);
  if (!url) co_return fail(page_failure(K::network));
  auto signature = co_await signed_sources::http_get_capped(*client, *url, block_signature_cap);
  if (!signature) {
    // A signature over the size cap is a fault of the content, so it is reported as integrity,
    // which the wrapper passes on unchanged.
    if (signature.error() == SignedSourceErrorKind::size) co_return fail(page_failure(K::integrity, name));
    co_return fail(page_failure(K::network));
  }
  if (!fs::write_file_atomically(staging / (name + ".minisig"), *signature)) co_return fail(page_failure(K::cache));
  co_return PageResult<void>{};
}

asio::awaitable<PageResult<void>> fetch_block_release_artifact_timed(async::Runtime& runtime,
                                                                     std::filesystem::path staging,
                                                                     PlannedArtifact planned,
                                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const std::string name = file_of(planned);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto fetch = fetch_block_release_artifact(runtime, staging, planned);
  auto wait = timer.async_wait(asio::use_awaitable);
  // Index 0 is the fetch and index 1 the timer. The operator cancels the losing side and waits for
  // it to end. A fetch that returns a failure still wins the race, because only an exception
  // counts as failing there.
  auto race = std::move(fetch) || std::move(wait);
  auto raced = co_await async::run_on_own_strand(std::move(race));
  if (raced.index() == 1) co_return fail(page_failure(K::network_asset_timeout, name));
  auto result = std::get<0>(std::move(raced));
  if (!result && result.error().kind == K::network) co_return fail(page_failure(K::network_asset, name));
  co_return result;
}

// The context is held by reference across every suspension, so the caller must keep it alive until
// the coroutine ends; ensure_block_release does so in its own frame.
asio::awaitable<PageResult<Loaded>> install_block_release(const InstallContext& c, std::string game_key,
                                                          InstallMode mode, SignInIdentity identity,
                                                          std::optional<CohortChoice> cohort) {
  std::optional<async::AsyncRwLock::ExclusiveGuard> held;
  // Only full mode writes to the store, so only it takes the lock. The guard is kept until the
  // coroutine ends, which covers the download, the move and the pruning.
  if (mode == InstallMode::full) {
    auto wait = c.install_lock->lock_exclusive(std::nullopt);
    auto guard = co_await std::move(wait);
    if (!guard) co_return fail(page_failure(K::unavailable));
    held.emplace(std::move(*guard));
  }
  if (c.sessions.read() != identity) co_return fail(page_failure(K::unavailable));
  // This snapshot is what each later re-check is measured against; it is never replaced by a newer
  // one.
  auto started = current_block_release_for_game(c.state, game_key, cohort);
  if (!started) co_return fail(page_failure(K::unavailable));
  const auto game_folder = block_release_dir_for(c.root, started->channel, game_key);
  if (!fs::refuse_link_or_reparse_path(game_folder)) co_return fail(page_failure(K::cache));

  std::vector<std::pair<Release, bool>> candidates;  // release, is primary
  // full and installed_any try the primary and then the fallback, installed_primary only the
  // primary, installed_fallback only the fallback. If that leaves no candidate, the call ends as
  // unavailable.
  if (mode != InstallMode::installed_fallback) candidates.emplace_back(started->primary, true);
  if (mode != InstallMode::installed_primary && started->fallback) candidates.emplace_back(*started->fallback, false);

  std::optional<BlockPageFailure> last;
  Loaded loaded;
  std::vector<PlannedArtifact> loaded_plan;
  for (const auto& [candidate, is_primary] : candidates) {
    auto plan = plan_block_release_artifacts(started->channel, game_key, candidate, c.state.settings().download_host);
    if (!plan) {
      last = plan.error();
      continue;
    }
    auto current = recheck(c, identity, mode, game_key, candidate, *plan, *started, cohort);
    // A failed re-check ends the whole call instead of moving on to the fallback, since the
    // assignment it came from no longer holds.
    if (!current) co_return fail(page_failure(K::revoked));
    // The folder is named by the release's digest, so a changed release gets a folder of its own
    // beside the old one.
    const auto release_folder = game_folder / block_release_digest(candidate);
    auto in_store = load_block_release_dir(release_folder, game_key, candidate, *current, *plan);
    if (in_store) {
      loaded = std::move(*in_store);
      loaded_plan = std::move(*plan);
      break;
    }
    // Only the primary is ever downloaded, and only under a list not served from cache. A fallback
    // must already be in the store.
    if (mode != InstallMode::full || !is_primary || current->served_from_cache) continue;

    // Download the primary into a staging folder.
    auto staging = block_release_incoming_dir(game_folder);
    if (!staging) {
      last = staging.error();
      continue;
    }
    // Until the load, unavailable means that nothing has gone wrong yet. Any other kind marks a
    // failed step and keeps the staged files from being loaded below.
    PageResult<Loaded> outcome = fail(page_failure(K::unavailable));
    bool revoked = false;
    for (const auto& artifact : *plan) {
      if (!recheck(c, identity, mode, game_key, candidate, *plan, *started, cohort)) {
        revoked = true;
        break;
      }
      // Page packages are also looked up by their sha256, so a page shared by two releases can be
      // copied from there instead of being fetched again.
      const auto pages = game_folder / "pages" / candidate.page.sha256;
      if (artifact.kind == BlockArtifactType::page_package) {
        if (auto cached = check_cached_page_package(pages, game_key, candidate, *current, artifact)) {
          if (!fs::write_file_synced(*staging / "page.zip", cached->bytes) ||
              !fs::write_file_synced(*staging / "page.zip.minisig", cached->signature)) {
            outcome = fail(page_failure(K::cache));
            break;
          }
          // Skips the fetch for this artifact; outcome still holds unavailable, so the load below
          // goes ahead.
          continue;
        }
      }
      auto fetch = fetch_block_release_artifact_timed(c.runtime, *staging, artifact);
      auto fetched = co_await std::move(fetch);
      if (!fetched) {
        outcome = fail(fetched.error());
        break;
      }
      outcome = fail(page_failure(K::unavailable));  // not yet loaded
    }
    if (!revoked && (outcome.has_value() || outcome.error().kind == K::unavailable)) {
      // Time has passed during the downloads, so the assignment and the keys are compared again
      // before the staged files are judged by them.
      auto again = recheck(c, identity, mode, game_key, candidate, *plan, *started, cohort);
      if (!again) {
        revoked = true;
      } else if (auto staged = load_block_release_dir(*staging, game_key, candidate, *again, *plan); !staged) {
        outcome = fail(staged.error());
      } else {
        staged->reset();  // the staging folder is let go before the rename
        bool moved = true;
        // A folder already under this name did not load at the start of this pass. It is set aside
        // first, so that the staged one can take its place.
        if (std::filesystem::exists(release_folder) && !retire_block_release_dir(game_folder, release_folder))
          moved = false;
        if (moved && !fs::move_file_replace_checked(*staging, release_folder)) moved = false;
        if (!moved) {
          outcome = fail(page_failure(K::cache));
        } else if (auto final_check = recheck(c, identity, mode, game_key, candidate, *plan, *started, cohort);
                   !final_check) {
          revoked = true;
        } else {
          // Loaded a second time so that the result comes from the final folder; the first load,
          // from staging, was given up before the move.
          outcome = load_block_release_dir(release_folder, game_key, candidate, *final_check, *plan);
        }
      }
    }
    // Runs on success, failure and revocation alike, so each has to reach this line before
    // returning. After a successful move the staging path is already gone.
    remove_staging(*staging);
    if (revoked) co_return fail(page_failure(K::revoked));
    if (outcome) {
      loaded = std::move(*outcome);
      loaded_plan = std::move(*plan);
      break;
    }
    // The failure is only remembered, and the loop goes on. If the primary ends with network_asset
    // but the fallback is in the store, the fallback is returned and this error is dropped.
    last = outcome.error();
  }
  if (!loaded) co_return fail(last.value_or(page_failure(K::unavailable)));

  if (mode == InstallMode::full) {
    // The digests to keep are taken from the list in force now, not from the starting snapshot, so
    // a release assigned in the meantime is not pruned.
    auto current = recheck(c, identity, mode, game_key, loaded->release, loaded_plan, *started, cohort);
    if (!current) co_return fail(page_failure(K::revoked));
    (void)prune_block_releases(game_folder, assigned_digests(*current, game_key));
  }
  // The last comparison before the release is handed out; in the installed modes too, a change
  // during loading ends as revoked.
  if (!recheck(c, identity, mode, game_key, loaded->release, loaded_plan, *started, cohort))
    co_return fail(page_failure(K::revoked));
  co_return std::move(loaded);
}

// Full mode goes from quick to thorough: an installed primary at once, then a limited wait for the
// refreshed list, then whatever is installed, and last a full installation. The other modes only
// look in the store and start no refresh.
asio::awaitable<PageResult<Loaded>> ensure_block_release(BlockReleaseApp app, std::string game_key,
                                                         std::optional<CohortChoice> cohort, std::uint8_t mode) {
  using namespace asio::experimental::awaitable_operators;
  if (!app.block_list || !app.sessions) co_return fail(page_failure(K::unavailable));
  // The identity every later step of this preparation is compared with.
  const SignInIdentity identity = app.sessions->read();
  if (!app.local_data_dir) co_return fail(page_failure(K::cache));
  const InstallContext context{app.runtime, *app.block_list, *app.sessions, app.install_lock,
                               block_releases_dir(*app.local_data_dir)};
  // The number comes from the caller, so it is checked against the highest mode before being cast.
  if (mode > static_cast<std::uint8_t>(InstallMode::installed_fallback)) co_return fail(page_failure(K::unavailable));
  if (mode != static_cast<std::uint8_t>(InstallMode::full)) {
    auto install = install_block_release(context, game_key, static_cast<InstallMode>(mode), identity, cohort);
    co_return co_await std::move(install);
  }

  // The refresh is a task of its own: it goes on when this call returns
  // early or its caller stops waiting.
  auto refresh = refresh_block_list_once(app.runtime, app.block_list);
  // Set before the first look into the store, so that time counts against the wait: if the wait
  // were 5 seconds and the look took 2, the timer below would run for 3.
  const auto deadline = std::chrono::steady_clock::now() + app.fresh_list_wait;

  // An installed primary opens the page without waiting for the network.
  {
    auto install = install_block_release(context, game_key, InstallMode::installed_primary, identity, cohort);
    auto installed = co_await std::move(install);
    if (installed) co_return std::move(installed);
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto join = refresh.join();
  auto wait = timer.async_wait(asio::use_awaitable);
  auto race = std::move(join) || std::move(wait);
  // The outcome of the refresh is not examined. The installation reads the list state itself and
  // works with whatever it then holds.
  auto raced = co_await async::run_on_own_strand(std::move(race));
  if (raced.index() == 1) {
    // No fresh list in time: an installed primary or fallback will do.
    auto install = install_block_release(context, game_key, InstallMode::installed_any, identity, cohort);
    auto installed = co_await std::move(install);
    if (installed) co_return std::move(installed);
    // With nothing installed there is no page to show, so the refresh is now awaited without a
    // limit before the full installation starts.
    auto join_again = refresh.join();
    (void)co_await std::move(join_again);
  }
  auto install = install_block_release(context, game_key, InstallMode::full, identity, cohort);
  co_return co_await std::move(install);
}

}  // namespace ridod::block_manifest
