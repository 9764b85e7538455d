// The refresh of a signed source with its one retry after a signature
// failure, and the road back to the cache when a refresh fails.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/signed_sources/signed_sources.hpp"

namespace ridod::signed_sources {
namespace {

// Fetches one signed pair and has the store verify and accept it; the two refreshes below are
// built on this step. refresh_signed_source runs it once or twice for one layout.
// refresh_with_cache_fallback starts with v2 and, on failure, goes either to v1 and then the
// cache, or straight to the v2 cache.
asio::awaitable<SignedResult<SignedLoad>> attempt(const SignedSource& source, const SignedFetchStep& fetch,
                                                  const SignedVerifier& verifier, CacheLayout layout,
                                                  std::optional<std::string> token) {
  auto fetching = fetch(layout, std::move(token));
  auto pair = co_await std::move(fetching);
  if (!pair) co_return fail(pair.error());
  co_return accept_signed_document(source, layout, *pair, verifier);
}

}  // namespace

asio::awaitable<SignedResult<SignedLoad>> refresh_signed_source(const SignedSource& source,
                                                                const SignedFetchStep& fetch,
                                                                const SignedVerifier& verifier,
                                                                CacheLayout layout, RetryPolicy policy) {
  auto first_attempt = attempt(source, fetch, verifier, layout, std::nullopt);
  auto first = co_await std::move(first_attempt);
  // Fetch and acceptance share one error type, so "signature" from either leads to the retry; an
  // http404, for example, returns at once.
  if (first || first.error() != SignedSourceErrorKind::signature) co_return first;

  // A signature that does not verify may come from a stale edge copy; the
  // token in the query asks for a fresh one.
  asio::steady_timer timer(co_await asio::this_coro::executor, policy.pause);
  // Without redirect_error a failed wait would throw out of the coroutine.
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  // Calling an empty std::function would throw, hence the test.
  auto token = policy.make_token ? policy.make_token() : random_retry_token();
  if (!token) co_return fail(SignedSourceErrorKind::network);

  auto second_attempt = attempt(source, fetch, verifier, layout, std::move(*token));
  auto second = co_await std::move(second_attempt);
  // The first mismatch goes unreported, since the retry may still succeed.
  if (!second && second.error() == SignedSourceErrorKind::signature) report_manifest_signature_failure(source);
  co_return second;
}

asio::awaitable<SignedResult<std::optional<SignedLoad>>> refresh_with_cache_fallback(
    const SignedSource& source, const SignedFetchStep& fetch, const SignedVerifier& verifier,
    RetryPolicy policy) {
  // policy is copied, not moved, because the v1 refresh may need it again.
  auto refreshing_v2 = refresh_signed_source(source, fetch, verifier, CacheLayout::v2, policy);
  auto fresh_v2 = co_await std::move(refreshing_v2);
  if (fresh_v2) co_return std::optional<SignedLoad>(std::move(*fresh_v2));
  const SignedSourceErrorKind first_kind = fresh_v2.error();

  // Once v2 is in use, the v1 series is no longer tried, so a failed refresh cannot take the
  // source back to it.
  auto in_use = has_accepted_signed_copy(source);
  if (!in_use) co_return fail(in_use.error());

  if (!*in_use) {
    log_manifest_event(source, "fallbackV1", kind_name(first_kind));
    auto refreshing_v1 = refresh_signed_source(source, fetch, verifier, CacheLayout::v1, policy);
    auto fresh_v1 = co_await std::move(refreshing_v1);
    if (fresh_v1) co_return std::optional<SignedLoad>(std::move(*fresh_v1));
    const SignedSourceErrorKind second_kind = fresh_v1.error();
    // The store lock is not held between calls, so v2 may come into use after the check above;
    // v2_required is then no fetch failure, and the load below picks the v2 copy.
    if (second_kind != SignedSourceErrorKind::v2_required) report_manifest_fetch_failure(source, second_kind);
    auto cached = load_signed_document_with_fallback(source, verifier);
    if (!cached) co_return fail(cached.error());
    // A successful load may hold no copy, so *cached is tested before its layout is read.
    const bool from_v2 = *cached && (*cached)->layout == CacheLayout::v2;
    log_manifest_event(source, from_v2 ? "usingV2Cache" : "usingV1Cache", kind_name(second_kind));
    co_return std::move(*cached);
  }

  report_manifest_fetch_failure(source, first_kind);
  log_manifest_event(source, "usingV2Cache", kind_name(first_kind));
  auto cached = load_cached_signed_document(source, CacheLayout::v2, verifier);
  if (!cached) {
    log_manifest_event(source, "v2CacheUnavailable", kind_name(cached.error()));
    co_return fail(cached.error());
  }
  // A set-aside v2 copy counts as in use even without a head, so the load can come back empty;
  // here that is an error, while the v1 road returns none as success.
  if (!*cached) {
    log_manifest_event(source, "v2CacheUnavailable", "cacheMissing");
    co_return fail(SignedSourceErrorKind::cache_missing);
  }
  co_return std::move(*cached);
}

}  // namespace ridod::signed_sources
