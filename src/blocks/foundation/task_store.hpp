// The task store: every task of one kind, kept in memory and mirrored to a
// JSON journal in the local data folder, plus the requests that were
// registered but not yet accepted.
//
// A page starts a task with a key of its own; the same request again joins
// the task (or waits for it while it is being prepared), every visible
// change raises the task's revision and is sent on the store's event
// channel, and unfinished tasks survive a restart at a revision at least as
// high as any they showed. Progress is cheap: an unfinished row is written
// at the latest every 257 revisions, and unforced updates of one row come at
// most once per 250 ms.
//
// One mutex per store is held for the whole of every operation, journal
// write and event send included. Nothing the store calls while holding it
// can reach back into a store: the caller's admission check is plain data.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "blocks/foundation/task_model.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/mutex.hpp"
#include "core/async/watch.hpp"
#include "core/base/result.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/fs/quarantine.hpp"
#include "core/json/json.hpp"
#include "core/payload/journal_rows.hpp"
#include "core/payload/task_snapshot.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::blocks {

using payload::max_revision;

inline constexpr std::size_t task_event_capacity = 64;
inline constexpr std::size_t finished_rows_per_scope = 32;
inline constexpr std::uint64_t restart_revision_step = 257;
inline constexpr std::chrono::milliseconds update_throttle{250};
inline constexpr std::string_view invalid_identity_reason = "invalid task identity or revision";

// A kill here leaves the journal written and nothing else done (no event).
inline constexpr std::string_view crash_task_journal_written = "task-store.after-journal-write";

namespace detail {

std::uint64_t store_hash_seed();
std::size_t hash_scope(const Scope& scope, std::uint64_t seed) noexcept;

struct ScopeHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const Scope& scope) const noexcept { return hash_scope(scope, seed); }
};
struct RequestKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const RequestKey& key) const noexcept {
    return hash_scope(key.scope, seed) ^ (std::hash<std::string>{}(key.request_id) * 0x9E3779B97F4A7C15ULL);
  }
};

// JSON equality of request fingerprints: numbers are equal only when both
// are non-negative integers, both negative integers or both floats with the
// same value; objects compare as maps.
bool fingerprints_equal(const json::Value& a, const json::Value& b);

// One shared marker per registration, compared by identity.
struct RegistrationToken {};

}  // namespace detail

// The change notice of a row.
template <class State>
struct TaskEvent {
  Scope scope;
  payload::Snapshot<State> snapshot;
  PermissionGroup group = PermissionGroup::download_read;

  // Delivered to a watcher of the same scope that is still admitted
  // (strictly) and was admitted for the event's group.
  bool visible_to(const BlockCaller& watcher) const {
    return scope == watcher.binding.scope && watcher.admission(true) && group == watcher.group;
  }
};

// What became of a registered request: pending, accepted or failed.
template <class State>
using InFlightOutcome = std::variant<std::monostate, payload::Snapshot<State>, TaskError>;

template <class Plan, class State>
class TaskStore;

// The starter's handle on a registered request. Dropping it without an
// accept releases the request: its joiners are told unavailable.
template <class Plan, class State>
class TaskRegistration {
public:
  TaskRegistration(TaskRegistration&& other) noexcept
      : key_(std::move(other.key_)), store_(std::move(other.store_)), token_(std::move(other.token_)) {}
  TaskRegistration& operator=(TaskRegistration&& other) noexcept {
    if (this != &other) {
      release();
      key_ = std::move(other.key_);
      store_ = std::move(other.store_);
      token_ = std::move(other.token_);
    }
    return *this;
  }
  TaskRegistration(const TaskRegistration&) = delete;
  TaskRegistration& operator=(const TaskRegistration&) = delete;
  ~TaskRegistration() { release(); }

  const RequestKey& key() const { return key_; }

  // Ends the registration now; joiners get `code`.
  void release(TaskError code = TaskError::unavailable) {
    if (store_) {
      auto store = std::move(store_);
      store->release_registration(key_, token_, code);
    }
  }

private:
  friend class TaskStore<Plan, State>;
  TaskRegistration(RequestKey key, std::shared_ptr<TaskStore<Plan, State>> store,
                   std::shared_ptr<const detail::RegistrationToken> token)
      : key_(std::move(key)), store_(std::move(store)), token_(std::move(token)) {}

  RequestKey key_;
  std::shared_ptr<TaskStore<Plan, State>> store_;
  std::shared_ptr<const detail::RegistrationToken> token_;
};

// A request that waits for another registration of the same caller.
template <class State>
struct JoinedInFlight {
  Binding binding;
  async::WatchReceiver<InFlightOutcome<State>> outcome;
  PermissionGroup group = PermissionGroup::download;
};

template <class Plan, class State>
using StartOutcome =
    std::variant<TaskRegistration<Plan, State>, payload::Snapshot<State>, JoinedInFlight<State>>;

struct Throttled {};
struct NeedsUpdate {};

template <class State>
using UpdateOutcome = std::variant<payload::Snapshot<State>, Throttled>;
template <class State>
using AdvanceOutcome = std::variant<payload::Snapshot<State>, NeedsUpdate>;

template <class Plan, class State>
struct RowListing {
  Scope scope;
  payload::Snapshot<State> snapshot;
  Plan plan;
};

struct TaskStoreOptions {
  // Every update takes the journalled path: no force flag, no throttle, no
  // memory-only progress (the managed kind).
  bool always_full_path = false;
};

template <class Plan, class State>
class TaskStore : public std::enable_shared_from_this<TaskStore<Plan, State>> {
public:
  using Row = payload::Row<Plan, State>;
  using Snap = payload::Snapshot<State>;
  using Event = TaskEvent<State>;
  using Outcome = InFlightOutcome<State>;
  using Registration = TaskRegistration<Plan, State>;
  using Start = StartOutcome<Plan, State>;
  using Listing = RowListing<Plan, State>;

  // Loads the kind's journal from `data_folder`.
  static Result<std::shared_ptr<TaskStore>, TaskError> load(const std::filesystem::path& data_folder, TaskKind kind,
                                                            TaskStoreOptions options = {});

  TaskKind kind() const noexcept { return kind_; }
  const std::filesystem::path& journal_path() const noexcept { return journal_path_; }
  // How many times the journal was written since the load (load included).
  std::uint64_t journal_writes() const noexcept { return journal_writes_.load(std::memory_order_relaxed); }

  Result<Start, TaskError> start_or_join(const BlockCaller& caller, std::string_view task_key, std::string_view prefix,
                                         json::Value fingerprint);

  // Commits a registration as a new row, or (with `expected`) as a renewal
  // of an existing row.
  Result<Snap, TaskError> accept(Registration registration, const BlockCaller& caller, Plan plan, State state,
                                 std::optional<Expected> expected = std::nullopt, bool allow_finished = false);

  // Renews `expected`'s row with an already finished state.
  Result<Snap, TaskError> accept_finished(Registration registration, const BlockCaller& caller, Expected expected,
                                          Plan plan, State state);

  // Appends the registration's request to the renewed requests of an
  // unfinished row with the same fingerprint, leaving its state alone; the
  // joiners receive the row's snapshot.
  Result<Snap, TaskError> attach_to_row(Registration registration, const BlockCaller& caller,
                                        std::string_view operation_id);

  Result<UpdateOutcome<State>, TaskError> update_row(const Expected& expected, State state, bool force = false,
                                                     std::optional<Plan> new_plan = std::nullopt);

  Result<AdvanceOutcome<State>, TaskError> advance_row(const Expected& expected, State state);

  // Files a task that is already finished, without a registration; the
  // same request id in the same scope is filed once.
  Result<void, TaskError> record_finished(const Scope& scope, std::string request_id, Plan plan, State state,
                                          json::Value fingerprint = json::Value());

  Result<std::vector<Listing>, TaskError> list_rows();
  Result<std::vector<Snap>, TaskError> rows_for_caller(const BlockCaller& caller,
                                                       std::optional<std::string_view> operation_id = std::nullopt);
  Result<async::BroadcastReceiver<Event>, TaskError> subscribe(const BlockCaller& caller);
  // For a host's own watch loop: no caller checks.
  async::BroadcastReceiver<Event> subscribe_host() const { return events_.subscribe(); }

  TaskStore(TaskKind kind, std::filesystem::path journal_path, TaskStoreOptions options);

private:
  friend class TaskRegistration<Plan, State>;

  struct Entry {
    Row row;
    std::optional<std::chrono::steady_clock::time_point> updated_at;
    bool finished = false;
  };
  struct InFlight {
    Binding owner;
    json::Value fingerprint;
    std::shared_ptr<const detail::RegistrationToken> token;
    async::WatchSender<Outcome> outcome;
  };
  struct Inner {
    std::vector<Entry> rows;
    std::unordered_map<RequestKey, InFlight, detail::RequestKeyHash> in_flight;
  };

  const TaskKindInfo& info() const { return task_kind_info(kind_); }
  Result<void, TaskError> persist_rows(Inner& inner, std::vector<Entry> new_rows);
  void publish(const Scope& scope, const Snap& snapshot) {
    events_.send(Event{scope, snapshot, info().read_group});
  }
  void trim_finished_rows(std::vector<Entry>& rows) const;
  Result<void, TaskError> admit_for_accept(Inner& inner, const Registration& registration, const BlockCaller& caller,
                                           InFlight*& entry);
  void settle_in_flight(Inner& inner, const RequestKey& key, Outcome outcome);
  void release_registration(const RequestKey& key, const std::shared_ptr<const detail::RegistrationToken>& token,
                            TaskError code);
  static std::optional<std::uint64_t> restart_for(bool finished, std::uint64_t revision) {
    if (finished) return std::nullopt;
    return payload::restart_revision_for(revision);
  }

  TaskKind kind_;
  std::filesystem::path journal_path_;
  TaskStoreOptions options_;
  std::uint64_t seed_;
  async::BroadcastSender<Event> events_;
  async::Mutex<Inner> inner_;
  std::atomic<std::uint64_t> journal_writes_{0};
};

// Trims a list in place: every unfinished row stays, and per scope only the
// 32 finished rows nearest the end. Rows keep their relative order.
template <class Entry, class IsFinished, class ScopeOf>
void trim_finished(std::vector<Entry>& rows, IsFinished is_finished, ScopeOf scope_of, std::uint64_t seed) {
  std::unordered_map<Scope, std::size_t, detail::ScopeHash> counts(16, detail::ScopeHash{seed});
  std::vector<bool> keep(rows.size(), true);
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (!is_finished(rows[i])) continue;
    const std::size_t count = ++counts[scope_of(rows[i])];
    keep[i] = count <= finished_rows_per_scope;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (keep[i]) {
      if (out != i) rows[out] = std::move(rows[i]);
      ++out;
    }
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(out), rows.end());
}

// ---- Implementation -----------------------------------------------------------------

template <class Plan, class State>
TaskStore<Plan, State>::TaskStore(TaskKind kind, std::filesystem::path journal_path, TaskStoreOptions options)
    : kind_(kind),
      journal_path_(std::move(journal_path)),
      options_(options),
      seed_(detail::store_hash_seed()),
      events_(async::broadcast_channel<Event>(task_event_capacity).first),
      inner_(Inner{{}, std::unordered_map<RequestKey, InFlight, detail::RequestKeyHash>(
                            16, detail::RequestKeyHash{detail::store_hash_seed()})}) {}

template <class Plan, class State>
void TaskStore<Plan, State>::trim_finished_rows(std::vector<Entry>& rows) const {
  trim_finished(
      rows, [](const Entry& e) { return e.finished; }, [](const Entry& e) -> const Scope& { return e.row.key.scope; },
      seed_);
}

template <class Plan, class State>
Result<std::shared_ptr<TaskStore<Plan, State>>, TaskError> TaskStore<Plan, State>::load(
    const std::filesystem::path& data_folder, TaskKind kind, TaskStoreOptions options) {
  const auto& kind_info = task_kind_info(kind);
  auto store = std::make_shared<TaskStore>(kind, data_folder / std::string(kind_info.journal_file), options);
  const auto& path = store->journal_path_;
  if (!fs::refuse_link_or_reparse_path(path)) return fail(TaskError::failed);

  // After the journal was set aside: an empty store, or unavailable.
  const auto after_damage = [&]() -> Result<std::shared_ptr<TaskStore>, TaskError> {
    if (kind_info.empty_after_damage) return store;
    return fail(TaskError::unavailable);
  };

  std::vector<Row> rows;
  auto text = platform::read_file(path);
  if (!text) {
    if (text.error().os_code() != 2) return fail(TaskError::failed);
    auto copies = fs::list_quarantined_copies(path);
    if (!copies) return fail(TaskError::failed);
    if (copies->empty()) return store;
    fs::quarantine_damaged_records(kind_info.journal_file);
    return after_damage();
  }
  auto read = payload::read_task_journal<Plan, State>(*text);
  if (!read) {
    if (!fs::quarantine_broken_record(path, read.error().display())) return fail(TaskError::failed);
    return after_damage();
  }
  rows = std::move(*read);

  // Identities are unique across rows and renewals; revisions are exact.
  {
    std::unordered_set<RequestKey, detail::RequestKeyHash> keys(16, detail::RequestKeyHash{store->seed_});
    std::unordered_set<std::string> ids;
    bool valid = true;
    for (const auto& row : rows) {
      valid = keys.insert(row.key).second;
      for (const auto& renewed : row.renewed_requests) {
        valid = valid && renewed.key.scope == row.key.scope && keys.insert(renewed.key).second;
      }
      valid = valid && ids.insert(row.snapshot.operation_id).second;
      valid = valid && row.snapshot.revision <= max_revision;
      if (row.restart_revision) {
        valid = valid && *row.restart_revision >= row.snapshot.revision && *row.restart_revision <= max_revision;
      }
      if (!valid) break;
    }
    if (!valid) {
      if (!fs::quarantine_broken_record(path, invalid_identity_reason)) return fail(TaskError::failed);
      return after_damage();
    }
  }

  std::vector<Entry> entries;
  entries.reserve(rows.size());
  for (auto& row : rows) {
    if (row.restart_revision) row.snapshot.revision = *row.restart_revision;
    const bool finished = task_status_is_terminal(kind, row.snapshot.state);
    entries.push_back(Entry{std::move(row), std::nullopt, finished});
  }
  const std::size_t before = entries.size();
  store->trim_finished_rows(entries);
  auto guard = store->inner_.lock();
  if (!guard) return fail(TaskError::failed);
  if (entries.size() != before) {
    if (!store->persist_rows(**guard, std::move(entries))) return fail(TaskError::failed);
  } else {
    (*guard)->rows = std::move(entries);
  }
  return store;
}

template <class Plan, class State>
Result<void, TaskError> TaskStore<Plan, State>::persist_rows(Inner& inner, std::vector<Entry> new_rows) {
  json::Writer w;
  w.begin_array();
  for (const auto& entry : new_rows) json::write(w, entry.row);
  w.end_array();
  auto text = std::move(w).finish();
  if (!text) return fail(TaskError::failed);
  if (!fs::write_file_atomically(journal_path_, *text)) return fail(TaskError::failed);
  journal_writes_.fetch_add(1, std::memory_order_relaxed);
  platform::crash_point(crash_task_journal_written);
  inner.rows = std::move(new_rows);
  return ok;
}

template <class Plan, class State>
void TaskStore<Plan, State>::settle_in_flight(Inner& inner, const RequestKey& key, Outcome outcome) {
  auto found = inner.in_flight.find(key);
  if (found == inner.in_flight.end()) return;
  auto entry = std::move(found->second);
  inner.in_flight.erase(found);
  entry.outcome.send(std::move(outcome));
}

template <class Plan, class State>
auto TaskStore<Plan, State>::start_or_join(const BlockCaller& caller, std::string_view task_key,
                                           std::string_view prefix, json::Value fingerprint)
    -> Result<Start, TaskError> {
  if (!caller.admission(true)) return fail(TaskError::unavailable);
  if (caller.group != info().start_group) return fail(TaskError::not_permitted);
  if (!is_valid_task_key(task_key)) return fail(TaskError::invalid_params);
  RequestKey key{caller.binding.scope, std::string(prefix) + std::string(task_key)};

  auto guard = inner_.lock();
  if (!guard) return fail(TaskError::failed);
  Inner& inner = **guard;
  if (!caller.admission(true)) return fail(TaskError::unavailable);

  for (const auto& entry : inner.rows) {
    const json::Value* matched = nullptr;
    if (entry.row.key == key) {
      matched = &entry.row.fingerprint;
    } else {
      for (const auto& renewed : entry.row.renewed_requests) {
        if (renewed.key == key) {
          matched = &renewed.fingerprint;
          break;
        }
      }
    }
    if (matched != nullptr) {
      if (!detail::fingerprints_equal(*matched, fingerprint)) return fail(TaskError::invalid_params);
      return Start(std::in_place_index<1>, entry.row.snapshot);
    }
  }

  if (auto found = inner.in_flight.find(key); found != inner.in_flight.end() && found->second.owner == caller.binding) {
    if (!detail::fingerprints_equal(found->second.fingerprint, fingerprint)) return fail(TaskError::invalid_params);
    return Start(std::in_place_index<2>,
                 JoinedInFlight<State>{caller.binding, found->second.outcome.subscribe(), info().start_group});
  }

  auto token = std::make_shared<const detail::RegistrationToken>();
  auto channel = async::watch_channel<Outcome>(Outcome{});
  InFlight entry{caller.binding, std::move(fingerprint), token, std::move(channel.first)};
  if (auto found = inner.in_flight.find(key); found != inner.in_flight.end()) {
    // The same request from another binding (a reloaded page) replaces it.
    auto replaced = std::move(found->second);
    inner.in_flight.erase(found);
    replaced.outcome.send(Outcome(std::in_place_index<2>, TaskError::unavailable));
  }
  inner.in_flight.emplace(key, std::move(entry));
  return Start(std::in_place_index<0>, Registration(std::move(key), this->shared_from_this(), std::move(token)));
}

template <class Plan, class State>
Result<void, TaskError> TaskStore<Plan, State>::admit_for_accept(Inner& inner, const Registration& registration,
                                                                 const BlockCaller& caller, InFlight*& entry) {
  if (caller.binding.scope != registration.key_.scope) return fail(TaskError::not_permitted);
  if (!caller.admission(true)) return fail(TaskError::unavailable);
  if (caller.group != info().start_group) return fail(TaskError::not_permitted);
  auto found = inner.in_flight.find(registration.key_);
  if (found == inner.in_flight.end()) return fail(TaskError::unavailable);
  if (found->second.token != registration.token_) return fail(TaskError::unavailable);
  if (!(found->second.owner == caller.binding)) return fail(TaskError::unavailable);
  entry = &found->second;
  return ok;
}

template <class Plan, class State>
auto TaskStore<Plan, State>::accept(Registration registration, const BlockCaller& caller, Plan plan, State state,
                                    std::optional<Expected> expected, bool allow_finished)
    -> Result<Snap, TaskError> {
  if (registration.store_.get() != this) return fail(TaskError::unavailable);
  auto guard = inner_.lock();
  if (!guard) return fail(TaskError::failed);
  Inner& inner = **guard;
  InFlight* entry = nullptr;
  RIDOD_TRY_VOID(admit_for_accept(inner, registration, caller, entry));

  std::vector<Entry> rows = inner.rows;
  const bool finished = task_status_is_terminal(kind_, state);
  const auto now = platform::monotonic_now();
  std::size_t index = 0;
  if (expected) {
    auto found = std::find_if(rows.begin(), rows.end(), [&](const Entry& e) {
      return e.row.snapshot.operation_id == expected->operation_id && e.row.key.scope == registration.key_.scope;
    });
    if (found == rows.end()) return fail(TaskError::not_permitted);
    if (found->finished && !allow_finished) return fail(TaskError::busy);
    if (found->row.snapshot.revision != expected->revision) return fail(TaskError::busy);
    if (found->row.snapshot.revision >= max_revision) return fail(TaskError::failed);
    found->row.renewed_requests.push_back(payload::RenewedRequest{registration.key_, entry->fingerprint});
    found->row.plan = std::move(plan);
    found->row.snapshot.state = std::move(state);
    found->row.snapshot.revision += 1;
    found->finished = finished;
    found->updated_at = now;
    index = static_cast<std::size_t>(found - rows.begin());
  } else {
    Row row;
    row.key = registration.key_;
    row.fingerprint = entry->fingerprint;
    row.plan = std::move(plan);
    row.snapshot = Snap{generate_operation_id(), 0, std::move(state)};
    rows.push_back(Entry{std::move(row), now, finished});
    index = rows.size() - 1;
  }
  rows[index].row.restart_revision = restart_for(finished, rows[index].row.snapshot.revision);
  Snap snapshot = rows[index].row.snapshot;
  const Scope scope = rows[index].row.key.scope;
  if (finished) {
    if (allow_finished) std::rotate(rows.begin() + static_cast<std::ptrdiff_t>(index),
                                    rows.begin() + static_cast<std::ptrdiff_t>(index) + 1, rows.end());
    trim_finished_rows(rows);
  }
  auto written = persist_rows(inner, std::move(rows));
  if (!written) {
    settle_in_flight(inner, registration.key_, Outcome(std::in_place_index<2>, written.error()));
    return fail(written.error());
  }
  settle_in_flight(inner, registration.key_, Outcome(std::in_place_index<1>, snapshot));
  publish(scope, snapshot);
  return snapshot;
}

template <class Plan, class State>
auto TaskStore<Plan, State>::accept_finished(Registration registration, const BlockCaller& caller, Expected expected,
                                             Plan plan, State state) -> Result<Snap, TaskError> {
  if (!task_status_is_terminal(kind_, state)) return fail(TaskError::invalid_params);
  return accept(std::move(registration), caller, std::move(plan), std::move(state), std::move(expected), true);
}

template <class Plan, class State>
auto TaskStore<Plan, State>::attach_to_row(Registration registration, const BlockCaller& caller,
                                           std::string_view operation_id) -> Result<Snap, TaskError> {
  if (registration.store_.get() != this) return fail(TaskError::unavailable);
  auto guard = inner_.lock();
  if (!guard) return fail(TaskError::failed);
  Inner& inner = **guard;
  InFlight* entry = nullptr;
  RIDOD_TRY_VOID(admit_for_accept(inner, registration, caller, entry));
  std::vector<Entry> rows = inner.rows;
  auto found = std::find_if(rows.begin(), rows.end(), [&](const Entry& e) {
    return e.row.snapshot.operation_id == operation_id && e.row.key.scope == registration.key_.scope;
  });
  if (found == rows.end()) return fail(TaskError::not_permitted);
  if (!detail::fingerprints_equal(found->row.fingerprint, entry->fingerprint)) return fail(TaskError::invalid_params);
  if (found->finished) return fail(TaskError::busy);
  found->row.renewed_requests.push_back(payload::RenewedRequest{registration.key_, entry->fingerprint});
  Snap snapshot = found->row.snapshot;
  auto written = persist_rows(inner, std::move(rows));
  if (!written) {
    settle_in_flight(inner, registration.key_, Outcome(std::in_place_index<2>, written.error()));
    return fail(written.error());
  }
  settle_in_flight(inner, registration.key_, Outcome(std::in_place_index<1>, snapshot));
  return snapshot;
}

template <class Plan, class State>
void TaskStore<Plan, State>::release_registration(const RequestKey& key,
                                                  const std::shared_ptr<const detail::RegistrationToken>& token,
                                                  TaskError code) {
  auto guard = inner_.lock();
  if (!guard) return;
  Inner& inner = **guard;
  auto found = inner.in_flight.find(key);
  if (found == inner.in_flight.end() || found->second.token != token) return;
  settle_in_flight(inner, key, Outcome(std::in_place_index<2>, code));
}

template <class Plan, class State>
auto TaskStore<Plan, State>::update_row(const Expected& expected, State state, bool force, std::optional<Plan> new_plan)
    -> Result<UpdateOutcome<State>, TaskError> {
  const auto now = platform::monotonic_now();
  auto guard = inner_.lock();
  if (!guard) return fail(TaskError::failed);
  Inner& inner = **guard;
  if (options_.always_full_path) force = true;
  if (new_plan && !force) return fail(TaskError::invalid_params);
  auto found = std::find_if(inner.rows.begin(), inner.rows.end(),
                            [&](const Entry& e) { return e.row.snapshot.operation_id == expected.operation_id; });
  if (found == inner.rows.end()) return fail(TaskError::not_permitted);
  if (found->row.snapshot.revision != expected.revision) return fail(TaskError::busy);
  if (found->row.snapshot.revision >= max_revision) return fail(TaskError::failed);
  if (!force && found->updated_at) {
    const auto elapsed = now > *found->updated_at ? now - *found->updated_at : std::chrono::steady_clock::duration{0};
    if (elapsed < update_throttle) return UpdateOutcome<State>(std::in_place_index<1>);
  }
  Snap snapshot{found->row.snapshot.operation_id, found->row.snapshot.revision + 1, std::move(state)};
  const Scope scope = found->row.key.scope;
  const bool full_path =
      force || !found->row.restart_revision || snapshot.revision >= *found->row.restart_revision;
  if (full_path) {
    std::vector<Entry> rows = inner.rows;
    auto& row = rows[static_cast<std::size_t>(found - inner.rows.begin())];
    if (new_plan) row.row.plan = std::move(*new_plan);
    row.row.snapshot = snapshot;
    row.updated_at = now;
    row.finished = task_status_is_terminal(kind_, snapshot.state);
    row.row.restart_revision = restart_for(row.finished, snapshot.revision);
    if (row.finished) {
      const auto index = static_cast<std::ptrdiff_t>(found - inner.rows.begin());
      std::rotate(rows.begin() + index, rows.begin() + index + 1, rows.end());
      trim_finished_rows(rows);
    }
    RIDOD_TRY_VOID(persist_rows(inner, std::move(rows)));
  } else {
    found->row.snapshot = snapshot;
    found->updated_at = now;
  }
  publish(scope, snapshot);
  return UpdateOutcome<State>(std::in_place_index<0>, std::move(snapshot));
}

template <class Plan, class State>
auto TaskStore<Plan, State>::advance_row(const Expected& expected, State state)
    -> Result<AdvanceOutcome<State>, TaskError> {
  auto guard = inner_.lock();
  if (!guard) return fail(TaskError::failed);
  Inner& inner = **guard;
  auto found = std::find_if(inner.rows.begin(), inner.rows.end(),
                            [&](const Entry& e) { return e.row.snapshot.operation_id == expected.operation_id; });
  if (found == inner.rows.end()) return fail(TaskError::not_permitted);
  if (found->row.snapshot.revision != expected.revision) return fail(TaskError::busy);
  if (task_status_is_terminal(kind_, state)) return AdvanceOutcome<State>(std::in_place_index<1>);
  if (found->row.restart_revision && found->row.snapshot.revision + 1 < *found->row.restart_revision) {
    found->row.snapshot.state = std::move(state);
    found->row.snapshot.revision += 1;
    publish(found->row.key.scope, found->row.snapshot);
    return AdvanceOutcome<State>(std::in_place_index<0>, found->row.snapshot);
  }
  return AdvanceOutcome<State>(std::in_place_index<1>);
}

template <class Plan, class State>
Result<void, TaskError> TaskStore<Plan, State>::record_finished(const Scope& scope, std::string request_id, Plan plan,
                                                                State state, json::Value fingerprint) {
  if (!task_status_is_terminal(kind_, state)) return fail(TaskError::invalid_params);
  auto guard = inner_.lock();
  if (!guard) return fail(TaskError::failed);
  Inner& inner = **guard;
  RequestKey key{scope, std::move(request_id)};
  for (const auto& entry : inner.rows) {
    if (entry.row.key == key) return ok;
  }
  std::vector<Entry> rows = inner.rows;
  Row row;
  row.key = std::move(key);
  row.fingerprint = std::move(fingerprint);
  row.plan = std::move(plan);
  row.snapshot = Snap{generate_operation_id(), 0, std::move(state)};
  Snap snapshot = row.snapshot;
  rows.push_back(Entry{std::move(row), std::nullopt, true});
  trim_finished_rows(rows);
  RIDOD_TRY_VOID(persist_rows(inner, std::move(rows)));
  publish(scope, snapshot);
  return ok;
}

template <class Plan, class State>
auto TaskStore<Plan, State>::list_rows() -> Result<std::vector<Listing>, TaskError> {
  auto guard = inner_.lock();
  if (!guard) return fail(TaskError::failed);
  std::vector<Listing> out;
  out.reserve((*guard)->rows.size());
  for (const auto& entry : (*guard)->rows) out.push_back(Listing{entry.row.key.scope, entry.row.snapshot, entry.row.plan});
  return out;
}

template <class Plan, class State>
auto TaskStore<Plan, State>::rows_for_caller(const BlockCaller& caller, std::optional<std::string_view> operation_id)
    -> Result<std::vector<Snap>, TaskError> {
  auto guard = inner_.lock();
  if (!guard) return fail(TaskError::failed);
  if (!caller.admission(true)) return fail(TaskError::unavailable);
  if (caller.group != info().read_group) return fail(TaskError::not_permitted);
  std::vector<Snap> out;
  for (const auto& entry : (*guard)->rows) {
    if (entry.row.key.scope != caller.binding.scope) continue;
    if (operation_id && entry.row.snapshot.operation_id != *operation_id) continue;
    out.push_back(entry.row.snapshot);
  }
  if (operation_id && out.empty()) return fail(TaskError::not_permitted);
  return out;
}

template <class Plan, class State>
auto TaskStore<Plan, State>::subscribe(const BlockCaller& caller)
    -> Result<async::BroadcastReceiver<Event>, TaskError> {
  if (!caller.admission(true)) return fail(TaskError::unavailable);
  if (caller.group != info().read_group) return fail(TaskError::not_permitted);
  return events_.subscribe();
}

}  // namespace ridod::blocks
