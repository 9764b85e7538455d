// The signed finder rules: the accepted copy loaded at start, and one
// refresh from the maker's download service per run.
//
// At setup `load_signed_finder_rules` lays the accepted copy (when one
// verifies) over the built-in rules and starts the refresh in the
// background. The finder commands wait for that refresh once
// (`ensure_remote_finder_rules`): the first command of a run may wait up to
// the 5-second fetch limit, later ones pass straight through. The refresh
// is tried at most once per run, whatever its outcome; a failure leaves the
// cached or built-in rules in force and writes one "[manifests]" line.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "commands/signed_sources/signed_sources.hpp"
#include "discovery/finders.hpp"

namespace ridod::async {
class Runtime;
class AsyncRwLock;
}

namespace ridod::game_finder {

inline constexpr std::string_view finder_rules_file_name = "finder-rules.json";

struct VerifiedFinderRules {
  std::uint64_t seq = 0;
  discovery::FinderRuleMap rules;
};

// Signature by one of the keys, exactly one "file:" field naming the file,
// then the finder rules document; each dropped row is logged.
signed_sources::SignedResult<VerifiedFinderRules> verify_signed_finder_rules(const signed_sources::KeySet& keys,
                                                                             std::string_view expected_file_name,
                                                                             const signed_sources::Signed& pair);

// The source in the folder "finder-rules" of the local data folder.
signed_sources::SignedSource finder_rules_source(const std::filesystem::path& local_data_dir);

// Where the refresh fetches from and with which keys; tests replace them.
struct FinderRulesRefresh {
  std::optional<std::filesystem::path> local_data_dir;
  std::string address;  // the document's address; ".minisig" appended for the signature
  std::chrono::milliseconds limit = signed_sources::finder_fetch_limit;
  std::function<signed_sources::KeySet()> keys = signed_sources::finder_rules_keys;
};
// The program's settings: the local data folder and the download service.
FinderRulesRefresh program_finder_rules_refresh();

// One run's finder rules: the service whose rule cells it fills and the
// one-time refresh.
class FinderRulesLoader : public std::enable_shared_from_this<FinderRulesLoader> {
public:
  FinderRulesLoader(discovery::FinderService& service, FinderRulesRefresh refresh);

  // The accepted copy, synchronously; logs "usingBundled" when it does not
  // verify. Nothing when nothing was cached.
  void load_cached();
  // The one-time refresh: the first caller performs it, others wait; after
  // it ended every call returns at once.
  asio::awaitable<void> ensure_remote_finder_rules(async::Runtime& runtime);
  bool refresh_done() const;

private:
  asio::awaitable<void> refresh(async::Runtime& runtime);

  discovery::FinderService& service_;
  FinderRulesRefresh settings_;
  std::shared_ptr<async::AsyncRwLock> lock_;
  std::atomic<bool> done_{false};
};

// The setup step: loads the cached rules into the program's service and
// starts the refresh on the runtime without waiting for it. The program
// keeps the loader it returns.
std::shared_ptr<FinderRulesLoader> load_signed_finder_rules(async::Runtime& runtime);

}  // namespace ridod::game_finder
