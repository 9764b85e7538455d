/*
 * Races one fetch branch against two signal branches and reports which ended first. The fetch
 * branch resolves the package, publishes its cache key through a shared slot, then runs the
 * ordinary pack fetch. A failed resolution or fetch still counts as that branch finishing, so its
 * error text arrives in the outcome as a fetched end.
 */
#include "commands/pack_cache/language_pack_race.hpp"

#include <chrono>
#include <memory>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"

namespace ridod::pack_cache {

namespace language_race_detail {

// A branch the job left out never finishes; it is cancelled with the race.
asio::awaitable<void> wait_for_signal(const JobSignal& signal) {
  // An empty std::function throws when called, and returning at once would win the race, so a
  // missing signal sleeps instead.
  if (signal) {
    co_await signal();
  } else {
    co_await async::sleep_for(std::chrono::hours(24 * 365));
  }
}

asio::awaitable<Result<void, std::string>> resolve_and_fetch(LanguagePackRace& race,
                                                            std::shared_ptr<std::optional<std::string>> key) {
  if (!race.resolve) co_return fail(std::string("no resolution step"));
  auto resolved = co_await race.resolve();
  // A resolution that answered only because the race was already decided
  // names no package of the job.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return fail(std::string("cancelled"));
  if (!resolved) co_return fail(std::move(resolved.error()));
  *key = pack_cache_key(resolved->url, resolved->version);
  // Works on a copy of the caller's fetch. The key is already computed, so url and version can be
  // moved out now.
  PackFetch fetch = race.fetch;
  fetch.url = std::move(resolved->url);
  fetch.version = std::move(resolved->version);
  co_return co_await fetch_localization_pack(std::move(fetch));
}

}  // namespace language_race_detail

std::string language_job_game_key(std::string_view job_id) {
  return std::string(language_job_key_prefix) + std::string(job_id);
}

asio::awaitable<LanguagePackRaceOutcome> race_language_pack_fetch(LanguagePackRace race) {
  using namespace asio::experimental::awaitable_operators;
  // Shared, because a cancelled branch returns nothing, yet a key it has already stored must still
  // reach the outcome.
  auto key = std::make_shared<std::optional<std::string>>();
  auto first = co_await async::run_on_own_strand(language_race_detail::resolve_and_fetch(race, key) ||
                                                language_race_detail::wait_for_signal(race.cancelled) ||
                                                language_race_detail::wait_for_signal(race.session_ended));
  LanguagePackRaceOutcome outcome;
  outcome.cache_key = *key;
  // The variant index follows the operand order above: 0 fetch, 1 cancel, 2 session end.
  // Reordering the operands means reordering these cases.
  switch (first.index()) {
    case 0:
      outcome.end = LanguagePackRaceEnd::fetched;
      outcome.fetched = std::move(std::get<0>(first));
      break;
    case 1: outcome.end = LanguagePackRaceEnd::cancelled; break;
    default: outcome.end = LanguagePackRaceEnd::session_ended; break;
  }
  co_return outcome;
}

}  // namespace ridod::pack_cache
