// `mods_catalog_load`: the catalogue the page shows, kept in memory for
// the life of the process, refreshed from the download service when the
// caller's trigger asks for it, and answered with where it came from.
//
// What this unit promises:
// - One state per catalogue (keyed by its legacy folder), made empty on
//   first use and never dropped; calls for one catalogue run one after
//   the other under the state's asynchronous lock, network included.
// - The first call fills the state from disk; a disk failure writes
//   "[manifests] kind=catalog cache unavailable: <kind>" and leaves none.
// - "startup" refreshes once per run (any earlier refresh counts), "page"
//   when more than 6 hours of the injected monotonic clock passed since
//   the last attempt (exactly 6 hours does not), "cache" never. The
//   attempt's instant is set before the attempt, so failures count.
// - A refresh tries v2, then (while v2 is not in use) v1, then the
//   accepted copy, with the "[manifests]" event lines and one failure
//   report on the way; nothing inside a refresh rejects the call: it
//   shows as `stale` true, a `source` other than "network" and the line
//   "mods catalog <game>: refresh unavailable; using <source>".
// - The view never holds an item whose id is a tool's id; `notIntegrated`
//   lists, in catalogue order, the items whose runtime requirements the
//   tools' runtime profiles do not meet or whose minimum program version
//   is above the program's own or unreadable.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands/mods_catalog/catalog_sources.hpp"
#include "core/async/rw_lock.hpp"
#include "core/json/json.hpp"

namespace ridod::mods_catalog {

enum class Trigger : std::uint8_t { startup = 0, page = 1, cache = 2 };
const json::EnumTable<Trigger>& json_enum(json::Tag<Trigger>);

using MonotonicInstant = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::seconds page_refresh_interval{21600};

// The state of one catalogue; read and changed only under `lock`.
struct ModsCatalogState {
  std::shared_ptr<async::AsyncRwLock> lock = async::AsyncRwLock::make();
  std::optional<LoadedCatalog> catalog;
  std::optional<MonotonicInstant> last_refresh;
  bool refreshed_this_run = false;
  bool stale = false;
};

// The process-wide table of states, behind a short lock.
class CatalogStates {
public:
  std::shared_ptr<ModsCatalogState> state_for(const std::string& key);

private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ModsCatalogState>> states_;
};

// Whether a call with this trigger refreshes, given the state and now.
bool should_refresh(Trigger trigger, const ModsCatalogState& state, MonotonicInstant now);

// The answer, written straight from the held catalogue (no copy of its
// items): `catalog` points at it while the state's lock is held, and the
// items whose ids are in `dropped` (tools' ids) are left out.
struct ModsCatalogView {
  const content_rules::ModsCatalog* catalog = nullptr;
  std::set<std::string> dropped;
  std::string source;  // "network", "cache" or "none"
  bool stale = false;
  std::vector<std::string> not_integrated;
};
// {"catalog","source","stale","notIntegrated"}, compact.
Result<std::string, std::string> write_mods_catalog_view(const ModsCatalogView& view);

struct CatalogLoadServices {
  CatalogSourceHooks sources;
  std::function<MonotonicInstant()> now = [] { return std::chrono::steady_clock::now(); };
  signed_sources::RetryPolicy retry;
};

// The whole command after its arguments: the view's JSON text, or the
// rejection text. The states and services must outlive the task.
asio::awaitable<Result<std::string, std::string>> load_mods_catalog_view(CatalogStates& states,
                                                                        const CatalogLoadServices& services,
                                                                        std::string game, Trigger trigger);

}  // namespace ridod::mods_catalog
