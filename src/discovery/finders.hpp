// Install and lead finding for one game, the shared discovery environment
// and the blocking queries other features call.
//
// Everything is driven by the finder rules in force: the built-in set, then
// the accepted signed copy laid over it at start, then the freshly fetched
// copy once the one-time refresh of the run accepted one. The environment
// (the costly machine scan) is built at most once per ten seconds for one
// rule set and shared by every finder call; calls that arrive while it is
// built wait for it instead of scanning again.
//
// None of the queries reports an error: a missing store, an unreadable
// file or a vanished folder contributes nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/environment.hpp"
#include "discovery/install_records.hpp"

namespace ridod::discovery {

// Which of the three rule sets is in force.
enum class FinderRulesIdentity : std::uint8_t { built_in, cached, remote };

struct FinderRulesInForce {
  std::shared_ptr<const FinderRuleMap> rules;
  FinderRulesIdentity identity = FinderRulesIdentity::built_in;
};

// The built-in rule map, parsed once.
std::shared_ptr<const FinderRuleMap> built_in_finder_rules();
// A copy of the built-in map with every game of `document` replacing the
// built-in entry of the same key.
FinderRuleMap lay_over_built_in(const FinderRuleMap& document);

class FinderService {
public:
  using MachineSource = std::function<std::shared_ptr<const DiscoveryMachine>()>;
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

  // Without a machine source the process environment is read at each scan.
  explicit FinderService(MachineSource machine = {}, MonotonicNow now = {});

  // The first fill of each cell wins; later fills are dropped. True when
  // this call filled it.
  bool fill_cached_rules(FinderRuleMap rules);
  bool fill_remote_rules(FinderRuleMap rules);
  bool has_cached_rules() const;
  FinderRulesInForce rules_in_force() const;

  // The shared environment for the rule set in force (see above).
  std::shared_ptr<const DiscoveryEnvironment> cached_discovery_environment(const FinderRulesInForce& rules);
  // How many environments this service built (for the scan-once checks).
  std::size_t environments_built() const;

  std::vector<GameInstallView> find_game_install_candidates(std::string_view game_key);
  std::vector<GameLeadView> find_game_lead_candidates(std::string_view game_key);
  std::optional<LaunchTargetView> find_install_launch_target(std::string_view game_key, std::string_view folder);
  std::optional<LaunchTargetView> find_lead_launch_target(std::string_view game_key, std::string_view lead_id);
  std::optional<std::string> read_steam_app_manifest_for_install(std::string_view game_key, std::string_view folder);

private:
  std::optional<std::vector<content_rules::FinderRule>> rules_of(const FinderRulesInForce& in_force,
                                                                 std::string_view game_key) const;

  MachineSource machine_;
  MonotonicNow now_;
  mutable std::mutex rules_mutex_;
  std::shared_ptr<const FinderRuleMap> cached_;
  std::shared_ptr<const FinderRuleMap> remote_;

  mutable std::mutex environment_mutex_;
  std::shared_ptr<const DiscoveryEnvironment> environment_;
  std::optional<FinderRulesIdentity> environment_identity_;
  const FinderRuleMap* environment_rules_ = nullptr;
  std::chrono::steady_clock::time_point environment_built_at_{};
  std::size_t environments_built_ = 0;
};

// The program's one service.
FinderService& finder_service();

// The blocking queries over the program's service; run them on the
// blocking pool.
std::vector<GameInstallView> find_game_install_candidates(std::string_view game_key);
std::vector<GameLeadView> find_game_lead_candidates(std::string_view game_key);
std::optional<LaunchTargetView> find_install_launch_target(std::string_view game_key, std::string_view folder);
std::optional<LaunchTargetView> find_lead_launch_target(std::string_view game_key, std::string_view lead_id);
std::optional<std::string> read_steam_app_manifest_for_install(std::string_view game_key, std::string_view folder);

// The finding itself, over one game's rules and an environment.
std::vector<GameInstallView> find_installs_for_rules(const std::vector<content_rules::FinderRule>& rules,
                                                     const DiscoveryEnvironment& env);
std::vector<GameInstallView> find_installs_for_rule(const content_rules::FinderRule& rule,
                                                    const DiscoveryEnvironment& env,
                                                    const std::vector<std::string>& steam_app_ids);
std::vector<GameInstallView> find_purple_installs(const content_rules::FinderRule& rule,
                                                  const DiscoveryEnvironment& env);
std::vector<GameInstallView> find_vkplay_installs(const content_rules::FinderRule& rule,
                                                  const DiscoveryEnvironment& env);
std::vector<GameInstallView> default_path_installs(const content_rules::FinderRule& rule,
                                                   const DiscoveryEnvironment& env);
std::vector<GameLeadView> find_game_leads_for_rules(const std::vector<content_rules::FinderRule>& rules,
                                                    const DiscoveryEnvironment& env,
                                                    const std::vector<GameInstallView>& installs);
void add_or_merge_lead(std::vector<GameLeadView>& list, GameLeadView lead);
std::string lead_id(const GameLeadView& lead);

}  // namespace ridod::discovery
