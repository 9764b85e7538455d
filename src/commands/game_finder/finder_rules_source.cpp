/*
 * Brings signed finder rules into the finder service in two passes over one on-disk source.
 * load_cached offers the stored document synchronously; afterwards a coroutine fetches a newer
 * one, has it verified and accepted, and fills the service again. Both passes use the same
 * verifier callback and lay the parsed rules over the built-in ones before handing them on. A
 * failure in either pass is logged and returns before the service is filled, so the rules already
 * in force stay.
 */
#include "commands/game_finder/finder_rules_source.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "content_rules/address_rules.hpp"
#include "content_rules/finder_rules.hpp"
#include "content_rules/minisign.hpp"
#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "core/log/log.hpp"

namespace ridod::game_finder {
namespace rules_source_detail {

using namespace signed_sources;

// Adapts verify_signed_finder_rules to the callback that the shared signed-document functions
// take. The key source is called at each verification, not once when the callback is made, and the
// cache layout plays no part in the check.
SignedVerifier finder_verifier(std::function<KeySet()> keys) {
  return [keys = std::move(keys)](std::string_view raw, std::string_view signature,
                                  CacheLayout) -> SignedResult<VerifiedDocument> {
    auto verified =
        verify_signed_finder_rules(keys(), finder_rules_file_name, Signed{std::string(raw), std::string(signature)});
    if (!verified) return fail(verified.error());
    const auto seq = verified->seq;
    return make_verified(std::move(verified->rules), seq);
  };
}

}  // namespace rules_source_detail

using namespace signed_sources;
using rules_source_detail::finder_verifier;

// The order matters: the trusted comment and the document are read only after the signature over
// the raw bytes has verified, so neither is parsed from an unsigned pair.
SignedResult<VerifiedFinderRules> verify_signed_finder_rules(const KeySet& keys, std::string_view expected_file_name,
                                                             const Signed& pair) {
  auto signature = content_rules::verify_minisign_text_with_keys(keys, content_rules::as_bytes(pair.raw),
                                                                 pair.signature);
  if (!signature) return fail(SignedSourceErrorKind::signature);
  content_rules::FileFieldCursor cursor(signature->trusted_comment);
  const auto first = cursor.next_file_field();
  // The last call must find nothing more. One field naming finder-rules.json passes; a second
  // field is refused even when it repeats the same name.
  if (!first || *first != expected_file_name || cursor.next_file_field()) {
    return fail(SignedSourceErrorKind::file_name);
  }
  auto parsed = content_rules::parse_finder_rules_document(pair.raw);
  // A document that does not parse is refused whole, while single dropped rows are only logged and
  // the remaining rules are still returned.
  if (!parsed) return fail(SignedSourceErrorKind::schema);
  for (const auto& dropped : parsed->dropped) {
    log::write_log_line("[finder] rule dropped game=" + dropped.game_key + " row=" + std::to_string(dropped.row) +
                        " reason=" + std::string(dropped.reason));
  }
  return VerifiedFinderRules{parsed->seq, std::move(parsed->rules)};
}

SignedSource finder_rules_source(const std::filesystem::path& local_data_dir) {
  return SignedSource::make(local_data_dir / "finder-rules", ReleaseChannel::production,
                            {SignedSourceKindTag::finder, ""}, finder_document_cap, default_signature_cap);
}

FinderRulesRefresh program_finder_rules_refresh() {
  FinderRulesRefresh refresh;
  // When the folder cannot be resolved the field stays empty, and both load_cached and refresh
  // then return without doing anything.
  if (auto folder = fs::resolve_app_data_dir()) refresh.local_data_dir = *folder;
  refresh.address = remote_source_url({SignedSourceKindTag::finder, ""}, CacheLayout::v1, false);
  return refresh;
}

FinderRulesLoader::FinderRulesLoader(discovery::FinderService& service, FinderRulesRefresh refresh)
    : service_(service), settings_(std::move(refresh)), lock_(async::AsyncRwLock::make()) {}

void FinderRulesLoader::load_cached() {
  if (!settings_.local_data_dir) return;
  const SignedSource source = finder_rules_source(*settings_.local_data_dir);
  auto loaded = load_cached_signed_document(source, CacheLayout::v1, finder_verifier(settings_.keys));
  if (!loaded) {
    log_manifest_event(source, "usingBundled", kind_name(loaded.error()));
    return;
  }
  // Loading succeeded but nothing is stored yet, which is no failure and so writes no log line.
  if (!*loaded) return;
  (void)service_.fill_cached_rules(discovery::lay_over_built_in((*loaded)->document<discovery::FinderRuleMap>()));
}

bool FinderRulesLoader::refresh_done() const { return done_.load(); }

// done_ is tested twice: before the lock so that later callers skip it, and again under the lock
// for callers that waited while the first one refreshed.
asio::awaitable<void> FinderRulesLoader::ensure_remote_finder_rules(async::Runtime& runtime) {
  if (done_.load()) co_return;
  auto guard = co_await lock_->lock_exclusive(std::nullopt);
  if (!guard) co_return;
  if (done_.load()) co_return;
  co_await refresh(runtime);
  // refresh returns normally after a failed fetch too, so this also ends the attempts then. It is
  // set while the guard is still held, so the next waiter sees it.
  done_.store(true);
}

asio::awaitable<void> FinderRulesLoader::refresh(async::Runtime& runtime) {
  if (!settings_.local_data_dir) co_return;
  const SignedSource source = finder_rules_source(*settings_.local_data_dir);
  auto report = [&](SignedSourceErrorKind kind) {
    log_manifest_event(source, service_.has_cached_rules() ? "usingCache" : "usingBundled", kind_name(kind));
  };
  auto client = http::Client::create(http::finder_profile());
  if (!client) {
    report(SignedSourceErrorKind::network);
    co_return;
  }
  auto fetched = co_await fetch_finder_rules_document(*client, settings_.address, finder_document_cap,
                                                      default_signature_cap, std::nullopt, settings_.limit);
  if (!fetched) {
    report(fetched.error());
    co_return;
  }
  auto verifier = finder_verifier(settings_.keys);
  // The captures by reference hold because these locals live in the coroutine frame, which stays
  // suspended until the blocking work ends.
  auto accepted = co_await async::run_blocking(runtime, [&source, &fetched, &verifier] {
    return accept_signed_document(source, CacheLayout::v1, *fetched, verifier);
  });
  if (!accepted) {
    report(accepted.error());
    co_return;
  }
  (void)service_.fill_remote_rules(discovery::lay_over_built_in(accepted->document<discovery::FinderRuleMap>()));
}

// The cached rules are loaded before the coroutine is spawned, so the refresh starts on top of
// them. The lambda shares ownership of the loader and keeps it alive until the refresh ends; the
// runtime is held by reference only and must outlive it.
std::shared_ptr<FinderRulesLoader> load_signed_finder_rules(async::Runtime& runtime) {
  auto loader = std::make_shared<FinderRulesLoader>(discovery::finder_service(), program_finder_rules_refresh());
  loader->load_cached();
  asio::co_spawn(
      runtime.executor(),
      [loader, &runtime]() -> asio::awaitable<void> { co_await loader->ensure_remote_finder_rules(runtime); },
      asio::detached);
  return loader;
}

}  // namespace ridod::game_finder
