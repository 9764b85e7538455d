/*
 * Answers the requests to look up, prepare, mount, re-check and release a game's block page, each
 * with a written permit offer. The dispatcher at the end checks the caller, generation and
 * readiness, then hands over to one helper. The helpers share the preview state: the highest
 * generation seen, the pending mount, the mounted page and the packages kept per game. Where
 * progress and mount are held together, progress is locked first; keep that order, or two requests
 * can block each other. No lock is held while a release is being installed.
 */
#include "blocks/pages/page_admission.hpp"

#include <chrono>
#include <utility>

#include "blocks/pages/page_cleanup.hpp"
#include "blocks/permit/page_artifacts.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"

namespace ridod::blocks {
namespace {

namespace bm = block_manifest;

Instant admission_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string reply_of(OfferKind kind) {
  BlockPermitOffer offer;
  offer.kind = kind;
  return write_block_permit_offer(offer);
}

// A signed host exists in the normal build with a block list.
bool has_signed_host(const BlockApp& app) { return app.preview && app.preview->running && app.block_list; }

// Having no session source and being signed out both give none, so the cohort choice sees no
// difference between them.
std::optional<std::uint64_t> signed_in_login(const BlockApp& app) {
  if (!app.sessions) return std::nullopt;
  const auto identity = app.sessions->read();
  if (!identity.signed_in) return std::nullopt;
  return identity.login;
}

SignInIdentity identity_of(const BlockApp& app) { return app.sessions ? app.sessions->read() : SignInIdentity{}; }

// The game's account grant the signed host holds now; none: it holds none.
std::optional<HostAccount> account_grant_of(const BlockApp& app, const std::string& game) {
  if (!app.preview || !app.preview->host_accounts) return std::nullopt;
  auto accounts = app.preview->host_accounts->accounts.lock();
  // A lock that cannot be had reads as no grant. If one was held before the preparation, this
  // looks like a lost grant and the page is refused.
  if (!accounts) return std::nullopt;
  const auto it = (*accounts)->find(game);
  if (it == (*accounts)->end()) return std::nullopt;
  return it->second;
}

// A page prepared for one account is not shown to another: the sign-in
// changed, or the game's grant held before went or changed. A grant that
// appeared meanwhile changes nothing the preparation relied on.
bool account_changed_while_preparing(const SignInIdentity& before, const SignInIdentity& after,
                                     const std::optional<HostAccount>& grant_before,
                                     const std::optional<HostAccount>& grant_after) {
  if (before != after) return true;
  // With A before, both none and B afterwards count as a change; with none before, A afterwards
  // does not.
  return grant_before && grant_after != grant_before;
}

// Sign-in and clock are read anew on each call, so two calls within one request can give different
// offers.
PermitResult offer_for_account(const BlockApp& app, std::string_view game) {
  return lookup_game_offer(app, game, choose_rollout_cohort(app, signed_in_login(app), game, admission_now()));
}

// The first mapping: permit -> "available".
std::string available_reply(const PermitResult& offer, bool eligible) {
  BlockPermitOffer reply;
  if (const auto* permit = std::get_if<BlockPermit>(&offer)) {
    reply.kind = OfferKind::available;
    reply.seq = permit->seq;
    reply.expires_at = bm::format_rfc3339(permit->expires_at);
    reply.eligible = eligible;
    return write_block_permit_offer(reply);
  }
  return write_block_permit_offer(build_block_permit_view("", offer, ""));
}

// The mapping after a failed preparation: a page still offered is
// "unavailable"; one no longer offered is "notOffered".
std::string failed_preparation_reply(const PermitResult& offer) {
  if (std::holds_alternative<BlockPermit>(offer)) return reply_of(OfferKind::unavailable);
  if (std::holds_alternative<std::monostate>(offer)) return reply_of(OfferKind::not_offered);
  // Disabled and expired results keep their own wording instead of being folded into
  // "unavailable".
  return write_block_permit_offer(build_block_permit_view("", offer, ""));
}

// The steady clock keeps the logged duration right when the system time is set meanwhile.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::shared_ptr<const PageDownloadArtifacts> page_downloads_of(const bm::LoadedBlockRelease& loaded,
                                                               const BlockPermit& permit) {
  PreparedPageDownloads page;
  page.game_key = loaded.game_key;
  page.interface_version = loaded.page.manifest.min_api_version;
  page.carried = loaded.game.description.artifacts;
  for (const auto& [path, bytes] : loaded.page.files) page.asset_paths.insert(path);
  auto table = read_page_download_artifacts(page, permit, nullptr);
  // Null is no failure by itself, but `signed_mount` refuses to mount a page without this table.
  if (!table) return nullptr;
  return std::make_shared<const PageDownloadArtifacts>(std::move(*table));
}

asio::awaitable<std::string> peek(const BlockApp& app, const std::string& game) {
  // This test also establishes that `app.preview` is set, which the readiness check below relies
  // on.
  if (!has_signed_host(app)) co_return reply_of(OfferKind::unavailable);
  const auto offer = offer_for_account(app, game);
  // Eligible only once the window can show signed pages.
  const bool eligible = std::holds_alternative<BlockPermit>(offer) && app.preview->sdk_ready.load();
  co_return available_reply(offer, eligible);
}

// Prepares the game's release ahead of its mount: the signed files are
// fetched and verified now, so the mount later finds them installed.
asio::awaitable<std::string> prefetch(const PageAdmissionContext& context, const std::string& game) {
  const BlockApp& app = *context.app;
  if (!app.preview->sdk_ready.load() || (game != "gta6" && game != "pbz") || !has_signed_host(app))
    co_return reply_of(OfferKind::unavailable);
  // The installation itself stops when the sign-in changes while it runs.
  const auto cohort = choose_rollout_cohort(app, signed_in_login(app), game, admission_now());
  auto prepared = co_await bm::ensure_block_release(context.release_app, game, cohort, 0);
  (void)prepared;
  // The reply is the same whether the installation succeeded or not, so a caller cannot read the
  // outcome from it.
  co_return reply_of(OfferKind::unavailable);
}

// Works in three steps: claim the generation under the progress lock, install the release with no
// lock held, then take the lock again and publish the page if the claim still stands. Whatever can
// change during the wait is recorded before it and compared or read again after it.
asio::awaitable<std::string> signed_mount(const PageAdmissionContext& context, const std::string& game,
                                          std::uint32_t generation, bool fallback) {
  const BlockApp& app = *context.app;
  Preview& preview = *app.preview;
  {
    auto progress = preview.progress.lock();
    if (!progress) co_return reply_of(OfferKind::unavailable);
    // Generations must rise strictly: once 7 was claimed, 6 and a second 7 are refused and 8 goes
    // on. A refused request leaves the mounted page and the pending mount alone.
    if (generation <= (*progress)->highest_generation) co_return reply_of(OfferKind::unavailable);
    (*progress)->highest_generation = generation;
    (*progress)->pending_mount = PendingMount{game, generation};
    // The old page goes at once, before the new one is ready.
    preview.mount.lock_ignoring_poison()->reset();
  }
  const auto started = std::chrono::steady_clock::now();
  // Both snapshots must be taken before the wait; taken later, they would hide a change made
  // during the installation.
  const auto before = identity_of(app);
  const auto grant_before = account_grant_of(app, game);
  // The cohort uses the login from the snapshot, not a second session read, so the later
  // comparison covers the very account the release was chosen for.
  const auto cohort = choose_rollout_cohort(app, before.signed_in ? std::optional(before.login) : std::nullopt, game,
                                            admission_now());
  // The fallback mount opens whatever release of the game is installed.
  auto prepared = co_await bm::ensure_block_release(context.release_app, game, cohort, fallback ? 2 : 0);

  std::optional<bm::BlockPageFailure> failure;
  BlockMount page;
  if (!prepared) {
    failure = prepared.error();
  } else if (account_changed_while_preparing(before, identity_of(app), grant_before, account_grant_of(app, game))) {
    failure = bm::page_failure(bm::BlockPageFailureKind::account_changed);
  } else {
    // Shared ownership lets the mounted page and the table of kept packages hold the same release.
    std::shared_ptr<const bm::LoadedBlockRelease> loaded(std::move(*prepared));
    page.game_key = game;
    page.generation = generation;
    const auto result = current_signed_block_permit(app, *loaded, cohort);
    // Without a permit no failure is set here: `downloads` stays null, and the final check below
    // turns the page away.
    if (const auto* permit = std::get_if<BlockPermit>(&result)) {
      page.release_id = block_release_id(*permit, {}, loaded->page.manifest.min_api_version);
      page.downloads = page_downloads_of(*loaded, *permit);
    }
    page.signed_release = std::move(loaded);
  }

  if (failure) {
    {
      auto progress = preview.progress.lock();
      // The entry is cleared only if it is still this mount's. If generation 5 fails while 6 is
      // pending, clearing it blindly would make 6 find itself superseded.
      if (progress && match_pending_block_mount((*progress)->pending_mount, game, generation)) {
        (*progress)->pending_mount.reset();
      }
    }
    // The offer is looked up again because list, account and time may have moved on during the
    // wait; the reply describes the present state, while the log line carries the cause.
    const auto offer = offer_for_account(app, game);
    if (const auto* permit = std::get_if<BlockPermit>(&offer)) {
      log::write_log_line("[blocks] page preparation failed game=" + game + " seq=" + std::to_string(permit->seq) +
                          " generation=" + std::to_string(generation) + " fallback=" + (fallback ? "true" : "false") +
                          " reason=" + page_preparation_failure_text(*failure) + " elapsed_ms=" + std::to_string(elapsed_ms(started)));
    }
    co_return failed_preparation_reply(offer);
  }

  BlockPermitOffer reply;
  {
    auto progress = preview.progress.lock();
    if (!progress) co_return reply_of(OfferKind::unavailable);
    // A newer mount or a release of this generation came meanwhile.
    if (!match_pending_block_mount((*progress)->pending_mount, game, generation)) {
      co_return reply_of(OfferKind::unavailable);
    }
    (*progress)->pending_mount.reset();
    // The permit is checked anew under the progress lock, which is kept until the page is stored.
    // A release therefore comes either before, and has removed the pending entry, or after, and
    // finds the mounted page.
    reply = grant_block_permit(page, app, verify_block_permit_current(page, app, admission_now()));
    if (reply.kind == OfferKind::allowed && page.downloads) {
      // Both writes happen under the progress lock, so `current` and `release`, which take it too,
      // see the package and the page together or neither.
      preview.mounted_packages.lock_ignoring_poison()->insert_or_assign(game, page.signed_release);
      *preview.mount.lock_ignoring_poison() = page;
      co_return write_block_permit_offer(reply);
    }
  }
  // Reached when the permit is not allowed or the download table is missing. The claim is spent
  // and the old page is already gone, so another attempt needs a higher generation.
  log::write_log_line("[blocks] page admission failed game=" + game + " seq=" + std::to_string(page.signed_release->seq) +
                      " generation=" + std::to_string(generation) + " elapsed_ms=" + std::to_string(elapsed_ms(started)));
  co_return reply_of(OfferKind::unavailable);
}

// Nothing is awaited between the claim of the generation and the storing of the page, so no
// pending entry is needed; both locks are held to the end.
asio::awaitable<std::string> preview_mount(const BlockApp& app, const std::string& game, std::uint32_t generation) {
  Preview& preview = *app.preview;
  const auto result = read_preview_block_permit(app, game, false, admission_now());
  auto progress = preview.progress.lock();
  if (!progress) co_return reply_of(OfferKind::unavailable);
  if (generation <= (*progress)->highest_generation) co_return reply_of(OfferKind::unavailable);
  (*progress)->highest_generation = generation;
  auto mount = preview.mount.lock_ignoring_poison();
  const auto* permit = std::get_if<BlockPermit>(&result);
  // The generation is already claimed here, so a refused permit still closes the old page and uses
  // up the number.
  if (!permit) {
    mount->reset();
    co_return write_block_permit_offer(build_block_permit_view(game, result, ""));
  }
  BlockMount page;
  page.game_key = game;
  page.generation = generation;
  page.release_id = block_release_id(*permit, {}, permit_interface_version(result, nullptr));
  const auto reply = grant_block_permit(page, app, result);
  *mount = std::move(page);
  co_return write_block_permit_offer(reply);
}

std::string release(const BlockApp& app, const std::string& game, std::uint32_t generation) {
  Preview& preview = *app.preview;
  // A poisoned lock does not stop a release, unlike a mount, which gives up then: letting a page
  // go must still work.
  auto progress = preview.progress.lock_ignoring_poison();
  if (match_pending_block_mount(progress->pending_mount, game, generation)) {
    // The running mount will find itself superseded and mount nothing.
    progress->pending_mount.reset();
    // There is no mounted page to close in this case, since the mount dropped the old one when it
    // set the pending entry.
    return reply_of(OfferKind::unavailable);
  }
  auto mount = preview.mount.lock_ignoring_poison();
  // Game and generation must both match, so a late release of generation 4 cannot close the page
  // of generation 5.
  if (*mount && (*mount)->game_key == game && (*mount)->generation == generation) mount->reset();
  return reply_of(OfferKind::unavailable);
}

// The reply of "current", and the sequence number at which the list
// disabled the page's game when the page went for that reason.
struct CurrentAnswer {
  // Every other reply converts as it is.
  CurrentAnswer(std::string text, std::optional<std::uint64_t> seq = std::nullopt)  // NOLINT(google-explicit-constructor)
      : reply(std::move(text)), disabled_seq(seq) {}
  std::string reply;
  // Also empty for a disabled game without a signed host, in which case the dispatcher starts no
  // cleanup.
  std::optional<std::uint64_t> disabled_seq;
};

// Both locks are held from the look at the page to the reply, so the page that was judged is the
// one that gets dropped, not a newer one mounted in between.
CurrentAnswer current(const BlockApp& app, const std::string& game, std::uint32_t generation) {
  Preview& preview = *app.preview;
  auto progress = preview.progress.lock_ignoring_poison();
  auto mount = preview.mount.lock_ignoring_poison();
  if (!*mount || (*mount)->game_key != game || (*mount)->generation != generation)
    return reply_of(OfferKind::unavailable);
  // This copy shares the signed release until the function returns. The dispatcher starts the
  // folder cleanup after that, when neither this copy nor the locks remain.
  const BlockMount page = **mount;
  const auto result = verify_block_permit_current(page, app, admission_now());
  // Expiry closes the page but leaves the game's package in the table; the disabled case below
  // removes both.
  if (std::holds_alternative<PermitExpired>(result)) {
    mount->reset();
    return write_block_permit_offer(build_block_permit_view(game, result, ""));
  }
  if (const auto* disabled = std::get_if<PermitDisabled>(&result)) {
    mount->reset();
    std::optional<std::uint64_t> disabled_seq;
    if (has_signed_host(app)) {
      // The table holds its own reference to the release, so resetting the mount alone would keep
      // it alive.
      preview.mounted_packages.lock_ignoring_poison()->erase(game);
      disabled_seq = disabled->seq;
    }
    return {write_block_permit_offer(build_block_permit_view(game, result, "")), disabled_seq};
  }
  // The game is still offered, but no longer with the mounted release.
  if (page.signed_release && has_signed_host(app) && std::holds_alternative<std::monostate>(result) &&
      std::holds_alternative<BlockPermit>(offer_for_account(app, game))) {
    mount->reset();
    return reply_of(OfferKind::changed);
  }
  // Takes the results not settled above, a valid permit among them; a game that is no longer
  // offered at all also ends here, and any reply but allowed closes the page.
  const auto reply = grant_block_permit(page, app, result);
  if (reply.kind != OfferKind::allowed) mount->reset();
  return write_block_permit_offer(reply);
}

}  // namespace

std::string page_preparation_failure_text(const bm::BlockPageFailure& failure) {
  using K = bm::BlockPageFailureKind;
  const auto with_text = [&](std::string_view name) {
    json::Writer quoted(json::Style::compact);
    // Writing the file name as a JSON string escapes quotes and line breaks, so it cannot split
    // the log line: a file a.js gives Integrity("a.js").
    quoted.string(failure.file);
    return std::string(name) + "(" + quoted.text() + ")";
  };
  switch (failure.kind) {
    case K::unavailable: return "Unavailable";
    case K::revoked: return "Revoked";
    case K::account_changed: return "AccountChanged";
    case K::integrity: return with_text("Integrity");
    case K::incompatible: return "Incompatible";
    case K::network: return "Network";
    case K::network_asset: return with_text("AssetNetwork");
    case K::network_asset_timeout: return with_text("AssetTimeout");
    case K::cache: return "Cache";
  }
  // Needed for a value outside the enumeration. The switch has no default, so a compiler can warn
  // when a new kind is left out.
  return "Unavailable";
}

// Words match exactly, letter case included: "Mount" is unknown, and the dispatcher answers
// unknown words with "unavailable".
PermitMode read_permit_mode(std::string_view word) {
  if (word == "peek") return PermitMode::peek;
  if (word == "prefetch-page") return PermitMode::prefetch_page;
  if (word == "mount") return PermitMode::mount;
  if (word == "mount-fallback") return PermitMode::mount_fallback;
  if (word == "current") return PermitMode::current;
  if (word == "release") return PermitMode::release;
  return PermitMode::unknown;
}

// Answers a copy of the mounted page while its permit holds. A page that fails the check is not
// closed here; `current` does that.
std::optional<BlockMount> current_mounted_page(const BlockApp& app, Instant now) {
  if (!app.preview) return std::nullopt;
  auto mount = app.preview->mount.lock();
  if (!mount || !**mount) return std::nullopt;
  if (!std::holds_alternative<BlockPermit>(verify_block_permit_current(***mount, app, now))) return std::nullopt;
  return ***mount;
}

// The parameters are taken by value so that the coroutine owns them across its waits, since the
// helpers hold references to them. The app behind `context.app` is just pointed to and must
// outlive the call.
asio::awaitable<std::string> run_block_preview_permit(PageAdmissionContext context, CallerView caller,
                                                      std::string game, std::uint32_t generation, std::string mode) {
  if (!context.app || !is_main_app_origin_caller(*context.app, caller)) co_return reply_of(OfferKind::unavailable);
  const BlockApp& app = *context.app;
  const PermitMode word = read_permit_mode(mode);
  if (word == PermitMode::peek) co_return co_await peek(app, game);
  // A prefetch must come with generation 0; with any other number it passes on and ends as
  // "unavailable".
  if (word == PermitMode::prefetch_page && generation == 0) co_return co_await prefetch(context, game);
  // Every further mode names a page generation.
  if (generation == 0) co_return reply_of(OfferKind::unavailable);
  const bool mounting = word == PermitMode::mount || word == PermitMode::mount_fallback;
  if (!app.preview->sdk_ready.load()) {
    if (mounting && has_signed_host(app)) {
      const auto offer = offer_for_account(app, game);
      if (std::holds_alternative<PermitDisabled>(offer) || std::holds_alternative<PermitExpired>(offer))
        co_return write_block_permit_offer(build_block_permit_view(game, offer, ""));
      // Given even if a permit exists. No generation was claimed, so the same number can still be
      // mounted once the window is ready.
      co_return reply_of(OfferKind::not_offered);
    }
    co_return reply_of(OfferKind::unavailable);
  }
  switch (word) {
    case PermitMode::mount:
    case PermitMode::mount_fallback:
      if (has_signed_host(app)) co_return co_await signed_mount(context, game, generation, word == PermitMode::mount_fallback);
      // The fallback has no preview form: without a signed host it ends as "unavailable", as does
      // a plain mount while `running` is set but no block list exists.
      if (word == PermitMode::mount && !app.preview->running) co_return co_await preview_mount(app, game, generation);
      co_return reply_of(OfferKind::unavailable);
    case PermitMode::release: co_return release(app, game, generation);
    case PermitMode::current: {
      auto answer = current(app, game, generation);
      // The disabled release's folders go in the background, once the page
      // and its package were let go (a held release keeps its folder).
      if (answer.disabled_seq) start_disabled_pages_cleanup(context, game, *answer.disabled_seq);
      co_return answer.reply;
    }
    default: co_return reply_of(OfferKind::unavailable);
  }
}

}  // namespace ridod::blocks
