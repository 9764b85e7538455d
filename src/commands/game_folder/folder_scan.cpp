/*
 * Searches the machine for a game's folder on a worker thread while the calling thread collects
 * the finds into one answer. run_scan registers the scan, starts scan_worker and loops on a shared
 * channel until the senders are gone, the deadline passes or the scan is cancelled. The registry's
 * mutex guards the active scan, the early cancels and the last quick worker. The worker reads its
 * inputs from a shared WorkerContext that is filled before the thread starts, and polls its stop
 * test between steps. A quick answer may return before the worker has ended, so context, channel
 * and cancel flag are held by shared pointers.
 */
#include "commands/game_folder/folder_scan.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "commands/game_folder/scan_checks.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "discovery/folder_recognition.hpp"
#include "discovery/path_helpers.hpp"
#include "games/gta6_executables.hpp"
#include "platform/fs.hpp"
#include "platform/mounts.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"

namespace ridod::game_folder {

// ---- Registry -----------------------------------------------------------------

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline constexpr std::size_t pending_cancel_limit = 32;

// The mutex guards all the other members. The cancel flag is shared with the scan itself, so
// setting it through `active` reaches the worker and the collecting loop without a further lock.
struct FolderScanRegistry::State {
  mutable std::mutex mutex;
  struct Active {
    std::string id;
    CancelFlag cancel;
  };
  std::optional<Active> active;
  std::deque<std::string> pending;
  // The worker of the last quick scan, which may outlive its answer: it
  // clears `active` when it ends, so it is joined before the registry goes.
  std::thread worker;
};

FolderScanRegistry::FolderScanRegistry() : state_(std::make_unique<State>()) {}

// Cancels whatever still runs and waits for it. The thread is moved out under the lock but joined
// after it, because the worker's last act is clear_active_scan, which takes the same mutex;
// joining inside the lock would deadlock. state_ must still exist during the join.
FolderScanRegistry::~FolderScanRegistry() {
  std::thread worker;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->active) state_->active->cancel->store(true);
    worker = std::move(state_->worker);
  }
  if (worker.joinable()) worker.join();
}

bool FolderScanRegistry::has_active_scan() const {
  std::lock_guard lock(state_->mutex);
  return state_->active.has_value();
}

FolderScanRegistry& folder_scan_registry() {
  // Built on first use, and destroyed at program exit, where the destructor joins a quick worker
  // that is still running.
  static FolderScanRegistry registry;
  return registry;
}

// The character ranges are spelled out so that the result does not depend on the locale. An id of
// 64 characters passes, one of 65 does not.
bool is_valid_scan_id(std::string_view scan_id) {
  if (scan_id.empty() || scan_id.size() > 64) return false;
  return std::all_of(scan_id.begin(), scan_id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

void cancel_folder_scan(std::string_view scan_id, FolderScanRegistry& registry) {
  if (!is_valid_scan_id(scan_id)) return;
  auto& state = registry.state();
  std::lock_guard lock(state.mutex);
  if (state.active && state.active->id == scan_id) {
    state.active->cancel->store(true);
    return;
  }
  // A repeated cancel keeps its first place in the queue. Without this test one id sent many times
  // would push out the others.
  if (std::find(state.pending.begin(), state.pending.end(), scan_id) != state.pending.end()) return;
  // With 32 ids waiting, a 33rd different one drops the oldest, so the queue cannot grow without
  // bound.
  if (state.pending.size() >= pending_cancel_limit) state.pending.pop_front();
  state.pending.emplace_back(scan_id);
}

namespace scan_detail {

// Called from the Registration destructor. It must not run while the caller holds the registry
// mutex, which is not recursive.
void clear_active_scan(FolderScanRegistry& registry) {
  auto& state = registry.state();
  std::lock_guard lock(state.mutex);
  state.active.reset();
}

// Keeps a quick scan's worker, still running after the answer, with the
// registry; the previous one has ended (its scan is no longer active), so
// joining it does not wait.
void keep_worker(FolderScanRegistry& registry, std::thread worker) {
  std::thread previous;
  {
    auto& state = registry.state();
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.worker, std::move(worker));
  }
  if (previous.joinable()) previous.join();
}

// ---- The channel from the scan threads to the driver ------------------------

using ScanMessage = std::variant<FoundFolder, RejectedFolder>;

// Joins any number of sending threads to one receiver; the mutex guards every other member. The
// queue has no size limit, so a sender never waits for the receiver to catch up.
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ScanMessage> queue;
  // The number of live ScanSender objects. At zero nothing more can be added, though messages may
  // still be queued.
  std::size_t senders = 0;
  bool receiver_gone = false;
};

// Counts itself in the channel for as long as it lives, so the receiver learns that the work is
// over from the last destructor, even when a thread leaves by an exception. Each thread that may
// outlast its creator's sender needs a copy of its own.
class ScanSender {
public:
  explicit ScanSender(std::shared_ptr<ChannelState> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  // Delegates to the counting constructor. A defaulted copy would share the channel without
  // raising the count, and the two destructors would then lower it twice.
  ScanSender(const ScanSender& other) : ScanSender(other.channel_) {}
  ScanSender& operator=(const ScanSender&) = delete;
  ~ScanSender() {
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
    // Wakes the receiver at once when the last sender goes, instead of letting it sleep out its
    // wait.
    channel_->ready.notify_all();
  }
  void send(ScanMessage message) const {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return;
    channel_->queue.push_back(std::move(message));
    channel_->ready.notify_all();
  }

private:
  std::shared_ptr<ChannelState> channel_;
};

enum class Receive : std::uint8_t { message, timeout, disconnected };

// Queued messages come before the end of the channel: with two messages left and no senders, three
// calls give message, message, disconnected. `out` is written only for Receive::message.
Receive receive_for(ChannelState& channel, std::chrono::milliseconds wait, ScanMessage& out) {
  std::unique_lock lock(channel.mutex);
  channel.ready.wait_for(lock, wait, [&] { return !channel.queue.empty() || channel.senders == 0; });
  if (!channel.queue.empty()) {
    out = std::move(channel.queue.front());
    channel.queue.pop_front();
    return Receive::message;
  }
  return channel.senders == 0 ? Receive::disconnected : Receive::timeout;
}

// Empties the queue in one step without waiting, for an answer that must be given now. Messages
// sent later stay in the channel until close_receiver drops them.
std::vector<ScanMessage> take_waiting(ChannelState& channel) {
  std::lock_guard lock(channel.mutex);
  std::vector<ScanMessage> out(std::make_move_iterator(channel.queue.begin()),
                               std::make_move_iterator(channel.queue.end()));
  channel.queue.clear();
  return out;
}

void close_receiver(ChannelState& channel) {
  std::lock_guard lock(channel.mutex);
  channel.receiver_gone = true;
  channel.queue.clear();
}

// ---- The worker ------------------------------------------------------------------

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct ReportedDrives {
  std::mutex mutex;
  std::set<std::string> names;
};

// Everything the worker and its disk threads read. It is filled before the worker starts; after
// that only the cancel flag, `reported` and `abnormal` change, and those are atomic or have their
// own mutex, so the other members are read without a lock.
struct WorkerContext {
  ScanTarget target;
  std::optional<ScanOptions> options;
  Deadline deadline;
  CancelFlag cancel;
  ScanMachine machine;
  ScanLimits limits;
  std::vector<ScanDrive> drives;
  ReportedDrives reported;
  // Set when a scan thread ended by an exception or could not be started. Only a deep search turns
  // it into an error; a quick one answers with what it collected.
  std::atomic<bool> abnormal{false};

  // Polled between folders and steps. A scan without a deadline, which is a deep one, stops on the
  // cancel flag alone.
  bool stopped() const {
    return cancel->load() || (deadline && platform::monotonic_now() >= *deadline);
  }
  std::optional<std::uint32_t> depth_limit() const {
    if (options && options->depth == SearchDepth::deep) return std::nullopt;
    return limits.quick_depth;
  }
};

// The drive a folder lies on: the drive whose root is the deepest one
// above it.
const ScanDrive* drive_of(const std::vector<ScanDrive>& drives, const std::filesystem::path& folder) {
  const ScanDrive* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& drive : drives) {
    auto f = folder.begin();
    bool below = true;
    std::size_t depth = 0;
    for (auto r = drive.root.begin(); r != drive.root.end(); ++r) {
      // A root with a trailing slash ends in an empty component, which would match nothing in the
      // folder.
      if (r->empty()) continue;
      if (f == folder.end() || *f != *r) {
        below = false;
        break;
      }
      ++f;
      ++depth;
    }
    if (below && (best == nullptr || depth > best_depth)) {
      best = &drive;
      best_depth = depth;
    }
  }
  return best;
}

bool is_drive_root(const WorkerContext& ctx, const std::filesystem::path& folder) {
  if (!folder.has_relative_path()) return true;  // "/"
  return std::any_of(ctx.drives.begin(), ctx.drives.end(),
                     [&](const ScanDrive& d) { return d.root.lexically_normal() == folder.lexically_normal(); });
}

// Tells the caller of each drive name once, though several disk threads may arrive together: the
// insert under the lock decides who reports. The callback runs after the lock is released, so a
// slow one does not hold up the other threads, and calls for different drives may overlap.
void report_drive(WorkerContext& ctx, const std::filesystem::path& folder) {
  if (!ctx.options || !ctx.options->progress) return;
  const ScanDrive* drive = drive_of(ctx.drives, folder);
  if (drive == nullptr) return;
  {
    std::lock_guard lock(ctx.reported.mutex);
    if (!ctx.reported.names.insert(drive->name).second) return;
  }
  ctx.options->progress(drive->name);
}

// The user profile roots of a drive root: the known folders below them
// are searched on their own.
bool is_profile_root_name(std::string_view name) {
  return discovery::equals_ignore_ascii_case(name, "Users") || discovery::equals_ignore_ascii_case(name, "home");
}

struct QueuedFolder {
  std::filesystem::path path;
  std::uint32_t depth = 0;
  // Queued from a listed folder whose whole chain was found real, with the
  // device that folder lies on; none for a start folder.
  std::optional<std::uint64_t> parent_device;
};

// Breadth-first walk from all starts at once, sending each match through `sender`. `offered` is
// the caller's: folders already in it are not offered again but are still walked, so a later walk
// can go deeper below them than an earlier one did.
void walk_scan_folders(WorkerContext& ctx, const std::vector<std::filesystem::path>& starts,
                       std::set<std::string>& offered, const ScanSender& sender) {
  const auto limit = ctx.depth_limit();
  std::deque<QueuedFolder> queue;
  for (const auto& start : starts) {
    if (discovery::is_slot_marker_free(start)) queue.push_back(QueuedFolder{start, 0, std::nullopt});
  }
  // Keys are lower-case paths, so spellings that differ only in case count as one folder. The
  // queue takes lower depths first: with starts "/a" and "/a/b", "/a/b" is walked at depth 0 and
  // its second entry, at depth 1, is skipped here. A folder thus gets the most levels below it
  // that the limit allows.
  std::set<std::string> visited;
  while (!queue.empty()) {
    QueuedFolder next = std::move(queue.front());
    queue.pop_front();
    if (ctx.stopped()) return;
    // A start folder has its whole chain probed. A folder queued from a
    // real folder has the chain up to its parent proven already; it is
    // itself opened without following a link, so the one open that lists
    // it also proves it a directory and no link, and tells its device.
    if (!next.parent_device && discovery::is_real_directory_path(next.path) != discovery::Probe::yes) continue;
    auto listing = platform::list_folder_no_follow(next.path);
    if (!listing) continue;
    // Another mount is a mount point: never crossed (its own root is a
    // drive of its own when it is a fixed disk). Such a folder is not
    // marked visited: it was never the walk's to enter.
    if (next.parent_device && listing->status.identity.device != *next.parent_device) continue;
    const std::string text = next.path.string();
    const std::string lower = text::to_lower(text);
    if (!visited.insert(lower).second) continue;
    auto& entries = listing->entries;
    const auto listed = [&entries](std::string_view name) {
      return std::any_of(entries.begin(), entries.end(), [name](const platform::DirEntry& e) { return e.name == name; });
    };
    // The slot marker is any entry of that name, which the listing shows.
    if (listed(discovery::slot_marker_name)) continue;
    if (offered.insert(lower).second) {
      report_drive(ctx, next.path);
      // The names already listed can rule the folder out before offer_candidate_folder is called.
      // Its result is ignored because the walk goes on below a match as well.
      if (listing_may_match(ctx.target, listed)) {
        (void)offer_candidate_folder(ctx.target, text, false,
                                     [&sender](FoundFolder found) { sender.send(std::move(found)); });
      }
    }
    // The folder itself has been offered by now; only its children are left out. With a limit of
    // 4, folders at depths 0 to 4 are offered and depth 5 is never queued.
    if (limit && next.depth >= *limit) continue;
    // Listing order is the file system's; sorting keeps runs repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    const bool at_drive_root = is_drive_root(ctx, next.path);
    for (const auto& entry : entries) {
      if (ctx.stopped()) return;
      // The listing's type is read without following links: a link is
      // never a directory here. An entry of unknown type is settled when
      // it is opened.
      if (entry.type != platform::FileType::directory && entry.type != platform::FileType::other) continue;
      if (at_drive_root && is_profile_root_name(entry.name)) continue;
      if (text::is_valid_utf8(entry.name) && entry.name.starts_with('.')) continue;
      // The folder's own path has no forbidden name (its chain was checked
      // or it was queued the same way), so the new component decides.
      if (discovery::is_forbidden_folder_name(entry.name)) continue;
      queue.push_back(QueuedFolder{next.path / entry.name, next.depth + 1, listing->status.identity.device});
    }
  }
}

void offer_to_sender(const ScanTarget& target, const std::string& folder, bool confirm, const ScanSender& sender,
                     bool& accepted) {
  accepted = offer_candidate_folder(target, folder, confirm,
                                    [&sender](FoundFolder found) { sender.send(std::move(found)); });
}

// Needs ctx.options to be set. Each distinct remembered folder ends as a find or as a rejection
// carrying its original text; a repeat, compared by normalized path, gets no message of its own.
void check_remembered(WorkerContext& ctx, const ScanSender& sender) {
  std::set<std::string> seen;
  for (const auto& text : ctx.options->remembered_directories) {
    if (ctx.stopped()) return;
    if (!seen.insert(text::normalize_windows_path_text(text)).second) continue;
    if (!discovery::fixed_drive_path(text)) {
      sender.send(RejectedFolder{text, true});
      continue;
    }
    const auto probe = discovery::is_real_directory_path(std::filesystem::path(text));
    // A failed probe proves nothing about the folder, so it is reported without being called
    // invalid.
    if (probe == discovery::Probe::error) {
      sender.send(RejectedFolder{text, false});
      continue;
    }
    if (probe == discovery::Probe::no) {
      sender.send(RejectedFolder{text, true});
      continue;
    }
    bool accepted = false;
    offer_to_sender(ctx.target, text, false, sender, accepted);
    // Reached by a real folder that the searched versions did not accept. It is marked invalid
    // only if matches_any_scan_rule finds no rule for it either.
    if (!accepted) sender.send(RejectedFolder{text, !matches_any_scan_rule(ctx.target, text)});
  }
}

// False when the worker is to end.
bool check_tool_libraries(WorkerContext& ctx, const ScanSender& sender) {
  if (!ctx.target.tools_folder) return true;
  for (const std::string_view name : tool_data_folder_names) {
    if (ctx.stopped()) return false;
    auto library = discovery::read_launch_library(*ctx.target.tools_folder / std::string(name));
    if (!library || !discovery::is_local_fixed_folder(library->game_folder)) continue;
    bool accepted = false;
    offer_to_sender(ctx.target, library->game_folder, library->confirm, sender, accepted);
    // Without options one accepted library is enough and ends the whole search; with options the
    // remaining sources are still looked at.
    if (accepted && !ctx.options) return false;
  }
  return true;
}

// False when the worker is to end.
bool check_running_games(WorkerContext& ctx, const ScanSender& sender) {
  auto listed = ctx.machine.list_processes ? ctx.machine.list_processes(ctx.target.process_names)
                                           : Result<std::vector<discovery::RunningProcess>, IoError>(
                                                 std::vector<discovery::RunningProcess>{});
  if (!listed) return ctx.options.has_value();
  for (const auto& process : *listed) {
    if (!process.image_path) continue;
    const std::filesystem::path folder = std::filesystem::path(*process.image_path).parent_path();
    if (folder.empty()) continue;
    if (ctx.stopped()) return false;
    auto try_folder = [&](const std::filesystem::path& candidate) {
      if (!discovery::is_local_fixed_folder(candidate)) return false;
      bool accepted = false;
      offer_to_sender(ctx.target, candidate.string(), false, sender, accepted);
      return accepted;
    };
    if (try_folder(folder)) continue;
    std::filesystem::path ancestor = folder;
    // Climbs at most four levels and stops at the first match. From "/g/x/bin/win64" it tries
    // "/g/x/bin", "/g/x", "/g" and "/".
    for (int climb = 0; climb < 4; ++climb) {
      const std::filesystem::path up = ancestor.parent_path();
      // The parent of a root is the root itself, so without this test the same folder would be
      // tried again.
      if (up == ancestor || up.empty()) break;
      ancestor = up;
      if (ctx.stopped()) return false;
      if (try_folder(ancestor)) break;
    }
  }
  return ctx.options.has_value() || listed->empty();
}

// Groups the drives by physical disk and walks the disks in parallel, while drives on one disk
// share a thread. Each thread gets its own copy of the offered set, so the walks need no lock for
// it.
void walk_drives(WorkerContext& ctx, const std::set<std::string>& offered_after_known, const ScanSender& sender) {
  std::vector<const ScanDrive*> ungrouped;
  std::map<std::uint64_t, std::vector<const ScanDrive*>> by_disk;
  for (const auto& drive : ctx.drives) {
    if (ctx.stopped()) return;
    if (!discovery::is_local_fixed_folder(drive.root)) continue;
    if (drive.disk) {
      by_disk[*drive.disk].push_back(&drive);
    } else {
      ungrouped.push_back(&drive);
    }
  }
  // One drive of unknown disk might share a disk with any other, so all drives are then walked in
  // a single walk on this thread, the unknown ones first.
  if (!ungrouped.empty()) {
    std::vector<std::filesystem::path> roots;
    for (const ScanDrive* d : ungrouped) roots.push_back(d->root);
    for (const auto& [disk, drives] : by_disk) {
      for (const ScanDrive* d : drives) roots.push_back(d->root);
    }
    std::set<std::string> offered = offered_after_known;
    walk_scan_folders(ctx, roots, offered, sender);
    return;
  }
  std::vector<std::thread> threads;
  try {
    for (const auto& [disk, drives] : by_disk) {
      std::vector<std::filesystem::path> roots;
      for (const ScanDrive* d : drives) roots.push_back(d->root);
      threads.emplace_back([&ctx, roots = std::move(roots), offered = offered_after_known, sender]() mutable {
        // An exception that left a thread's function would end the process, so it is turned into
        // the abnormal flag.
        try {
          walk_scan_folders(ctx, roots, offered, sender);
        } catch (...) {
          ctx.abnormal.store(true);
        }
      });
    }
  } catch (...) {
    ctx.abnormal.store(true);
  }
  for (auto& t : threads) t.join();
}

// Runs the sources in order and returns early when one of them ends the search or the scan is
// stopped. Returning is enough to finish: the caller then drops its sender, which the driver sees
// as a disconnect.
void scan_worker(WorkerContext& ctx, const ScanSender& sender) {
  if (ctx.options) check_remembered(ctx, sender);
  if (ctx.stopped()) return;
  if (!check_tool_libraries(ctx, sender)) return;
  if (ctx.stopped()) return;
  if (!check_running_games(ctx, sender)) return;
  if (ctx.stopped()) return;
  std::vector<std::filesystem::path> known;
  if (ctx.machine.known_folders) {
    for (auto& folder : ctx.machine.known_folders()) {
      if (discovery::is_local_fixed_folder(folder)) known.push_back(std::move(folder));
    }
  }
  std::set<std::string> offered;
  walk_scan_folders(ctx, known, offered, sender);
  if (ctx.stopped()) return;
  walk_drives(ctx, offered, sender);
}

// ---- The driver -----------------------------------------------------------------

struct Collected {
  FolderScanResult result;
  std::set<std::pair<std::string, std::string>> keys;

  void add(ScanMessage message) {
    if (auto* found = std::get_if<FoundFolder>(&message)) {
      // The key is version and normalized path: one folder may be listed for two versions, but
      // once for each. The first message wins, with its spelling and its confirm flag, so earlier
      // sources take precedence over the drive walks.
      if (!keys.emplace(found->version_id, text::normalize_windows_path_text(found->directory)).second) return;
      result.folders.push_back(DirectoryChoiceView{found->version_id, found->directory, found->confirm});
      return;
    }
    auto& rejected = std::get<RejectedFolder>(message);
    result.rejected_remembered.push_back(InvalidDirectoryView{rejected.directory, rejected.invalid});
  }
};

// Holds the registration for the worker: cleared when the worker ends or
// is never run.
class Registration {
public:
  explicit Registration(FolderScanRegistry& registry) : registry_(registry) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { clear_active_scan(registry_); }

private:
  FolderScanRegistry& registry_;
};

// A listing that fails counts as a running game, so the caller gives up rather than search on
// without knowing. A machine without a lister counts as none running.
bool any_game_running(const ScanTarget& target, const ScanMachine& machine) {
  if (!machine.list_processes) return false;
  auto listed = machine.list_processes(target.process_names);
  return !listed || !listed->empty();
}

// Registers the scan, starts the worker and collects its messages until one of the ends below. An
// id or target that is refused at the top leaves the registry untouched, so nothing has to be
// undone.
ScanAnswer run_scan(const ScanTarget& target, std::string_view scan_id, std::optional<ScanOptions> options,
                    const MountCheck* mount_current, const ScanEnvironment& env) {
  if (!is_valid_scan_id(scan_id)) return fail(std::string(scan_invalid_id));
  if (target.rules.empty()) return FolderScanResult{};
  FolderScanRegistry& registry = env.registry != nullptr ? *env.registry : folder_scan_registry();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto started = platform::monotonic_now();
  while (true) {
    {
      auto& state = registry.state();
      std::lock_guard lock(state.mutex);
      // Looked up before the active scan is considered, so a scan cancelled in advance ends at
      // once even while another one runs. Taking the id out makes the early cancel count for one
      // scan only.
      if (auto it = std::find(state.pending.begin(), state.pending.end(), scan_id); it != state.pending.end()) {
        state.pending.erase(it);
        if (!options) return fail(std::string(scan_cancelled));
        FolderScanResult cancelled;
        cancelled.timed_out = true;
        return cancelled;
      }
      if (!state.active) {
        state.active = FolderScanRegistry::State::Active{std::string(scan_id), cancel};
        break;
      }
      // Waiting makes sense only when the active scan has been told to stop. With the default
      // limits the tries are about 75 ms apart, and from 450 ms on the answer is busy.
      const bool may_wait = options && state.active->cancel->load() &&
                            platform::monotonic_now() - started < env.limits.start_wait;
      if (!may_wait) return fail(std::string(scan_busy));
    }
    // Sleeps outside the lock, since the ending worker needs the mutex to clear its registration.
    std::this_thread::sleep_for(env.limits.start_poll);
  }

  const bool deep = options && options->depth == SearchDepth::deep;
  Deadline deadline;
  // Counted from the registration, so time spent waiting for an earlier scan is not taken from
  // this one.
  if (!deep) deadline = platform::monotonic_now() + env.limits.time_limit;

  auto channel = std::make_shared<ChannelState>();
  auto context = std::make_shared<WorkerContext>();
  context->target = target;
  context->options = options;
  context->deadline = deadline;
  context->cancel = cancel;
  context->machine = env.machine;
  context->limits = env.limits;
  context->drives = env.machine.list_drives ? env.machine.list_drives() : std::vector<ScanDrive>{};

  std::thread worker;
  {
    // The worker's lambda takes copies of both pointers. When this block ends the worker holds the
    // last ones, so the end of its lambda alone closes the channel and frees the registry.
    auto registration = std::make_shared<Registration>(registry);
    auto sender = std::make_shared<ScanSender>(channel);
    try {
      worker = std::thread([context, registration, sender]() mutable {
        platform::name_current_thread("game-folder-discovery");
        try {
          scan_worker(*context, *sender);
        } catch (...) {
          context->abnormal.store(true);
        }
        sender.reset();
        registration.reset();
      });
    } catch (...) {
      return fail(std::string(scan_unavailable));  // the registration is cleared with the lambda's copies
    }
  }

  Collected collected;
  // Builds the answer from what was collected. Closing the channel first makes later sends of a
  // still running worker do nothing. A deep search waits for its worker, after which `abnormal` is
  // final; a quick one hands the thread to the registry and returns.
  auto finish = [&](bool take_waiting_messages) -> ScanAnswer {
    if (take_waiting_messages) {
      for (auto& message : take_waiting(*channel)) collected.add(std::move(message));
    }
    close_receiver(*channel);
    // The worker may have seen the deadline and ended before this thread did, so the clock is
    // asked again and not only the flag.
    collected.result.timed_out = cancel->load() || (deadline && platform::monotonic_now() >= *deadline);
    if (deep) {
      worker.join();
      if (context->abnormal.load()) return fail(std::string(scan_unavailable));
    } else {
      keep_worker(registry, std::move(worker));
    }
    return std::move(collected.result);
  };
  // Ends with an error and drops everything found. The flag is set first, so that the join of a
  // deep search waits only until the worker next polls it.
  auto cancelled = [&]() -> ScanAnswer {
    cancel->store(true);
    close_receiver(*channel);
    if (deep) {
      worker.join();
    } else {
      keep_worker(registry, std::move(worker));
    }
    return fail(std::string(scan_cancelled));
  };

  auto next_poll = platform::monotonic_now() + env.limits.process_poll;
  while (true) {
    if (mount_current != nullptr && *mount_current && !(*mount_current)()) return cancelled();
    if (cancel->load()) {
      if (!options) return cancelled();
      // A quick search answers at once with the messages still queued. A deep one keeps receiving
      // until the worker has stopped and the channel disconnects, so its last finds are not lost.
      if (deadline) return finish(true);
    }
    // The first poll comes a full interval after the start, as the worker itself looks for running
    // games early on.
    if (!options && platform::monotonic_now() >= next_poll) {
      if (any_game_running(target, env.machine)) return cancelled();
      next_poll = platform::monotonic_now() + env.limits.process_poll;
    }
    std::chrono::milliseconds wait = env.limits.receive_wait;
    if (deadline) {
      const auto now = platform::monotonic_now();
      if (now >= *deadline) {
        // The flag tells the worker to stop and makes finish report timed_out. Without options the
        // messages still queued are dropped.
        cancel->store(true);
        return finish(options.has_value());
      }
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
      // Shortens the last wait to the time left: with 40 ms to go it waits 40 ms, not 75. Less
      // than a millisecond rounds down to zero, which would make the loop spin, so at least 1 ms
      // is waited.
      if (remaining < wait) wait = std::max(remaining, std::chrono::milliseconds(1));
    }
    ScanMessage message;
    switch (receive_for(*channel, wait, message)) {
      case Receive::message: collected.add(std::move(message)); break;
      case Receive::timeout: break;
      case Receive::disconnected:
        // A cancel that ended the worker before this turn saw the flag is
        // still a cancel.
        if (!options && cancel->load()) return cancelled();
        return finish(false);
    }
  }
}

}  // namespace scan_detail

ScanAnswer run_folder_scan(const ScanTarget& target, std::string_view scan_id, std::optional<ScanOptions> options,
                           const ScanEnvironment& environment) {
  return scan_detail::run_scan(target, scan_id, std::move(options), nullptr, environment);
}

ScanAnswer run_host_folder_scan(const ScanTarget& target, std::string_view scan_id,
                                std::optional<ScanOptions> options, const MountCheck& mount_current,
                                const ScanEnvironment& environment) {
  // The check is passed by address and called only on this thread, so it need not outlive the
  // call, even if the worker does.
  return scan_detail::run_scan(target, scan_id, std::move(options), &mount_current, environment);
}

// Built once on first use; the reference stays valid until program exit.
const std::vector<std::string>& legacy_process_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out(games::gta6_executable_names.begin(), games::gta6_executable_names.end());
    out.emplace_back(managed_runtime_process);
    return out;
  }();
  return names;
}

ScanTarget build_legacy_scan_target(std::optional<std::filesystem::path> tools_folder) {
  ScanTarget target;
  target.rules.push_back(ScanRule{"pc",
                                  {{ScanMarker{"game_scarlett_master.exe", content_rules::MarkerKind::file},
                                    ScanMarker{"shaders.rpf", content_rules::MarkerKind::file}}},
                                  {}});
  target.process_names = legacy_process_names();
  target.tools_folder = std::move(tools_folder);
  return target;
}

// The game key is checked before the scan id. When no local data folder is found the target has no
// tools folder, and the worker skips the launch libraries.
ScanAnswer find_legacy_game_folder(std::string_view game_key, std::string_view scan_id,
                                   const ScanEnvironment& environment) {
  if (game_key != "gta6") return fail(std::string(scan_unsupported_game));
  std::optional<std::filesystem::path> tools;
  if (auto local = platform::local_app_data_folder()) tools = std::move(*local);
  return run_folder_scan(build_legacy_scan_target(std::move(tools)), scan_id, std::nullopt, environment);
}

// ---- The running system -------------------------------------------------------

namespace scan_detail {

// Lettered drives (the prefix's drive links that lead exactly to a fixed
// mount point) in letter order, then the others in mount order.
std::vector<ScanDrive> system_drives() {
  const auto fixed = platform::list_local_fixed_drives();
  const std::filesystem::path prefix = platform::default_wine_prefix();
  std::vector<ScanDrive> lettered;
  // Marks mounts that already have a name. If both "d:" and "e:" lead to one mount it is listed
  // once, as "D", because letters are tried in order.
  std::vector<bool> named(fixed.size(), false);
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    // The braces matter: they give the two characters "d:", while parentheses would read the
    // letter as a count and give 100 colons for 'd'. A letter without a resolvable link is
    // skipped.
    auto target = platform::canonicalize(prefix / "dosdevices" / std::string{letter, ':'});
    if (!target) continue;
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      if (named[i] || fixed[i].mount_point.lexically_normal() != target->lexically_normal()) continue;
      named[i] = true;
      lettered.push_back(ScanDrive{std::string(1, static_cast<char>(letter - 'a' + 'A')), fixed[i].mount_point,
                                   fixed[i].disk});
      break;
    }
  }
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    if (!named[i]) lettered.push_back(ScanDrive{fixed[i].mount_point.string(), fixed[i].mount_point, fixed[i].disk});
  }
  return lettered;
}

// Without a readable machine or a home folder the list is empty, and the scan simply goes on to
// the drives. The paths are not checked here; scan_worker drops those that are not on a local
// fixed drive.
std::vector<std::filesystem::path> system_known_folders() {
  auto machine = discovery::read_discovery_machine();
  std::vector<std::filesystem::path> out;
  if (!machine || machine->home.empty()) return out;
  out.push_back(discovery::xdg_user_folder(*machine, "DESKTOP", "Desktop"));
  out.push_back(discovery::xdg_user_folder(*machine, "DOWNLOAD", "Downloads"));
  out.push_back(discovery::xdg_user_folder(*machine, "DOCUMENTS", "Documents"));
  return out;
}

}  // namespace scan_detail

ScanMachine system_scan_machine() {
  ScanMachine machine;
  machine.list_drives = scan_detail::system_drives;
  machine.known_folders = scan_detail::system_known_folders;
  machine.list_processes = discovery::list_running_processes_by_name;
  return machine;
}

ScanEnvironment system_scan_environment() {
  return ScanEnvironment{&folder_scan_registry(), system_scan_machine(), ScanLimits{}};
}

}  // namespace ridod::game_folder
