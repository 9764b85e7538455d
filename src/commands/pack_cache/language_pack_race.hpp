// The fetch branch of a language-package job, raced with the job's cancel
// and with the end of the sign-in it started under.
//
// The job first resolves the package's address and version itself (with
// the signed-in session), then runs the ordinary pack fetch into its own
// destination under a game key of its own, whose progress events it
// listens to. Whichever of the three ends first decides: a cancel or a
// changed sign-in drops the fetch where it stands (a download in progress
// stops, its download file stays, nothing is committed to the cache).
//
// The resolution, the cancel signal and the sign-in watch belong to the
// job; this unit takes them as awaitable functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "commands/pack_cache/pack_cache.hpp"
#include "core/base/result.hpp"

namespace ridod::pack_cache {

inline constexpr std::string_view language_job_key_prefix = "poe-l10n-";

// The game key of a job's progress events: "poe-l10n-" and the job's id.
std::string language_job_game_key(std::string_view job_id);

struct ResolvedLanguagePackage {
  std::string url;
  std::optional<std::string> version;
};
// The job's own resolution: the package, or the Chinese text that ends the
// fetch branch.
using ResolveLanguagePackage = std::function<asio::awaitable<Result<ResolvedLanguagePackage, std::string>>()>;
// Completes when the job is cancelled, or when its sign-in ended or changed.
using JobSignal = std::function<asio::awaitable<void>()>;

enum class LanguagePackRaceEnd : std::uint8_t { fetched, cancelled, session_ended };

struct LanguagePackRaceOutcome {
  LanguagePackRaceEnd end = LanguagePackRaceEnd::fetched;
  // The fetch branch's result when it finished first.
  Result<void, std::string> fetched = ok;
  // The cache key of the resolved package, kept even when the fetch was
  // dropped afterwards; none when the resolution had not answered.
  std::optional<std::string> cache_key;
};

struct LanguagePackRace {
  // The job's destination, its game key, the runtime and the event sink;
  // the address and version come from the resolution.
  PackFetch fetch;
  ResolveLanguagePackage resolve;
  JobSignal cancelled;
  JobSignal session_ended;
};

asio::awaitable<LanguagePackRaceOutcome> race_language_pack_fetch(LanguagePackRace race);

}  // namespace ridod::pack_cache
