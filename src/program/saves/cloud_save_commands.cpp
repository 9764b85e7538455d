/*
 * Answers the cloud-save settings commands, works out until when cloud saves are granted, and runs
 * a thread that starts upload passes. On each turn the thread collects a finished pass, reads the
 * sign-in and the grant, starts a pass if one is due, and sleeps until the next deadline or
 * signal. The shared CloudWakeSignal instance joins the parts: a finished pass, a new starter,
 * shutdown and the network command all signal it, and storing the settings is handed it too. At
 * most one pass of a watcher is outstanding at a time.
 */
#include "program/saves/cloud_save_commands.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "blocks/permit/permit.hpp"
#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/sign_in.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "program/signed_content/signed_commands.hpp"

namespace ridod::program {
using shell::CommandAnswer;
using shell::CommandCall;
using shell::command_argument;
using shell::Dispatcher;
namespace {

json::Value settings_value(const cloud_settings::CloudSaveSettings& settings) {
  json::Object object;
  object.insert_or_assign("automaticCloudBackup", json::Value(settings.automatic_cloud_backup));
  return json::Value(std::move(object));
}

// An empty source reads as not available instead of being called. The lambda holds its own copy,
// so it does not depend on the argument's lifetime.
cloud_settings::AvailabilitySource availability_of(const CloudAvailability& available) {
  return [available] { return available ? available() : std::nullopt; };
}

}  // namespace

json::Value cloud_availability_payload(bool available) { return json::Value(available); }

// The answer is the moment the grant ends, or none when any condition fails. With a block list
// good until 12:00 and a permit good until 11:30, it is 11:30.
std::optional<std::chrono::system_clock::time_point> gta6_cloud_availability_time(const blocks::BlockApp& app) {
  if (!app.preview || !app.preview->running || !app.block_list) return std::nullopt;
  const auto snap = app.block_list->snapshot();
  if (snap.load != block_manifest::BlockListLoad::loaded || !snap.current) return std::nullopt;
  const auto& list = *snap.current;
  const auto now = snap.corrected_now();
  // Written as "not before", so a list counts as expired at the very instant of its expiry. The
  // same corrected time serves the permit below, so both are judged at one moment.
  if (!(now < list.expires_at()) || list.is_disabled("gta6")) return std::nullopt;
  if (!app.sessions || !app.sessions->read().signed_in) return std::nullopt;
  // The permit is kept outside the inner block so that the mount lock is released before its
  // features are searched.
  std::optional<blocks::BlockPermit> permit;
  {
    auto guard = app.preview->mount.lock();
    if (!guard) return std::nullopt;
    const auto& mount = **guard;
    if (!mount || mount->game_key != "gta6" || !mount->signed_release) return std::nullopt;
    permit = blocks::current_block_permit(*mount, app, now);
  }
  if (!permit || !(now < permit->expires_at)) return std::nullopt;
  const auto& features = permit->primary.features;
  if (std::find(features.begin(), features.end(), "platform.save_backup") == features.end()) return std::nullopt;
  const auto end = std::min(list.expires_at(), permit->expires_at);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(end);
}

CloudAvailability gta6_cloud_availability_of(std::shared_ptr<SignedCommandStates> states) {
  // The block app is looked up on each call, so the answer follows whichever app the states hold
  // then.
  return [states]() -> std::optional<std::chrono::system_clock::time_point> {
    auto app = states ? states->block_app() : nullptr;
    if (!app) return std::nullopt;
    return gta6_cloud_availability_time(*app);
  };
}

// Where a started pass leaves its end. A pass whose every copy of `done`
// is dropped unanswered ended abnormally.
// The end is timed when the pass reports it, on the watcher's clock.
struct CloudAvailabilityWatcher::PassSlot {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::mutex mutex;
  std::optional<UploadPassEnd> end;
  std::chrono::steady_clock::time_point ended_at{};
  void finish(UploadPassEnd value) {
    {
      std::lock_guard lock(mutex);
      // The first end wins; a later report changes nothing and signals nobody.
      if (end) return;
      end = value;
      ended_at = now();
    }
    // Signalled after the end is stored and the mutex released, so the woken watcher finds the end
    // and can take it at once.
    cloud_settings::CloudWakeSignal::instance().nudge();
  }
  std::optional<std::pair<UploadPassEnd, std::chrono::steady_clock::time_point>> take() {
    std::lock_guard lock(mutex);
    if (!end) return std::nullopt;
    return std::pair{*end, ended_at};
  }
};

namespace {

// One instance is shared by all copies of a pass's callback, so its destructor runs when the last
// copy goes. slot_keep keeps the slot alive for the raw pointer inside finish, even after the
// watcher has gone.
struct WatcherPassCompletion {
  std::shared_ptr<void> slot_keep;
  std::function<void(UploadPassEnd)> finish;
  bool done = false;
  ~WatcherPassCompletion() {
    if (!done) finish(UploadPassEnd{UploadPassEnd::Kind::abnormal, std::nullopt});
  }
};

}  // namespace

CloudAvailabilityWatcher::CloudAvailabilityWatcher(Sources sources, UploadPassStarter pass)
    : sources_(std::move(sources)), pass_(std::move(pass)) {
  // Started in the body, once the members are constructed, because run() reads them straight away.
  thread_ = std::thread([this] { run(); });
}

CloudAvailabilityWatcher::~CloudAvailabilityWatcher() {
  // The flag is set before the signal so that the woken loop sees it. The join waits for the loop,
  // not for an outstanding pass, which still reports into the slot it keeps alive.
  stopping_ = true;
  cloud_settings::CloudWakeSignal::instance().nudge();
  if (thread_.joinable()) thread_.join();
}

// A run requested while no starter was set stays pending in run(), so a starter given later can
// still serve it.
void CloudAvailabilityWatcher::set_upload_pass(UploadPassStarter pass) {
  {
    std::lock_guard lock(mutex_);
    pass_ = std::move(pass);
  }
  cloud_settings::CloudWakeSignal::instance().nudge();
}

std::uint64_t CloudAvailabilityWatcher::passes_started() const {
  std::lock_guard lock(mutex_);
  return started_.size();
}

std::vector<CloudAvailabilityWatcher::Identity> CloudAvailabilityWatcher::pass_identities() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void CloudAvailabilityWatcher::run() {
  using std::chrono::milliseconds;
  auto& wake = cloud_settings::CloudWakeSignal::instance();
  bool last_available = false;
  std::optional<Identity> last_identity;
  // Starts true, so the first turn that finds cloud saves available needs no further change to
  // start a pass. last_available starts false, so an unavailable start is not announced.
  bool run_requested = true;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::shared_ptr<PassSlot> worker;
  while (!stopping_) {
    if (worker) {
      if (const auto taken = worker->take()) {
        worker.reset();
        const auto& [end, ended_at] = *taken;
        if (end.kind == UploadPassEnd::Kind::abnormal) {
          // Retry times count from the end of the pass, not from this turn: an end at 10:00:00
          // with a wait of 30 seconds is due at 10:00:30. A normal end without a wait schedules no
          // retry.
          retry_at = ended_at + upload_pass_abnormal_retry;
        } else if (end.wait) {
          retry_at = ended_at + *end.wait;
        } else {
          retry_at.reset();
        }
      }
    }
    const auto identity = sources_.identity ? sources_.identity() : std::nullopt;
    // The pair holds account and generation, so the same account under a new generation also
    // requests a pass.
    if (identity != last_identity) {
      last_identity = identity;
      run_requested = true;
    }
    const auto until = sources_.available ? sources_.available() : std::nullopt;
    const bool available = until.has_value();
    if (available != last_available) {
      run_requested = true;
      last_available = available;
      if (sources_.announce) sources_.announce(available);
    }
    UploadPassStarter pass;
    {
      // Copied under the lock and called outside it, so a slow starter does not block
      // set_upload_pass or the counters.
      std::lock_guard lock(mutex_);
      pass = pass_;
    }
    const auto now = sources_.now();
    // A request made while a pass is outstanding stays set and is served after that pass ends.
    // Starting clears both the request and the retry, so one pass answers both.
    if (!worker && available && pass && (run_requested || (retry_at && now >= *retry_at))) {
      run_requested = false;
      retry_at.reset();
      // Nobody signed in: the request is dropped until the next change.
      if (identity) {
        worker = std::make_shared<PassSlot>();
        worker->now = sources_.now;
        {
          std::lock_guard lock(mutex_);
          started_.push_back(*identity);
        }
        auto completion = std::make_shared<WatcherPassCompletion>();
        completion->slot_keep = worker;
        completion->finish = [slot = worker.get()](UploadPassEnd end) { slot->finish(end); };
        pass(identity->first, identity->second, [completion](UploadPassEnd end) {
          // Set before finishing, so the destructor does not report an abnormal end as well.
          completion->done = true;
          completion->finish(end);
        });
      }
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (until) {
      // Turns the wall-clock end into a time on the steady clock the loop waits by: ten seconds
      // left becomes now plus ten seconds, and an end already past becomes now.
      const auto left = std::max(std::chrono::system_clock::duration::zero(), *until - sources_.system_now());
      deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
      // A retry counts only when a pass could start. Without a starter, an overdue retry would
      // make every wait zero and the loop would spin.
      if (!worker && pass && retry_at) deadline = std::min(*deadline, *retry_at);
    }
    auto wait = sources_.poll;
    if (deadline) {
      // Rounded up, since 0.4 ms rounded down would give zero waits until the deadline. With a
      // poll of 5000 ms and 1200 ms left, the wait is 1200 ms.
      const auto left = std::chrono::ceil<milliseconds>(*deadline - now);
      wait = std::max(milliseconds(0), std::min(wait, left));
    }
    // A true answer requests a pass even if retry_at is still ahead; otherwise the next turn just
    // looks again.
    if (wake.wait_for(wait)) run_requested = true;
  }
}

std::function<std::optional<CloudAvailabilityWatcher::Identity>()> signed_in_identity_of(
    std::shared_ptr<sessions::Sessions> sessions) {
  return [sessions = std::move(sessions)]() -> std::optional<CloudAvailabilityWatcher::Identity> {
    if (!sessions) return std::nullopt;
    const auto id = sessions->identity();
    if (!id.signed_in) return std::nullopt;
    return CloudAvailabilityWatcher::Identity{id.account_id, id.generation};
  };
}

// The deferred jobs share one constant copy of the services. The runtime is held by reference, so
// it must outlive the registered commands. A refused registration does not stop the later ones; it
// only makes the result false.
bool register_cloud_save_commands(Dispatcher& d, CloudSaveCommandServices services, async::Runtime& runtime) {
  auto shared = std::make_shared<const CloudSaveCommandServices>(std::move(services));
  bool all = true;
  all &= d.register_deferred_command("cloud_save_settings_get", [shared, &runtime](CommandCall call) {
    asio::post(runtime.blocking_executor(), [shared, resolver = call.resolver] {
      const auto folder = shared->data_folder ? shared->data_folder() : std::nullopt;
      auto loaded = cloud_settings::load_cloud_save_settings(folder, availability_of(shared->available));
      if (!loaded) return resolver.reject(json::Value(loaded.error()));
      // Loading without an error may still yield no settings; that resolves with an empty JSON
      // value rather than a rejection.
      if (!*loaded) return resolver.resolve(json::Value());
      resolver.resolve(settings_value(**loaded));
    });
  });
  all &= d.register_deferred_command("cloud_save_settings_set", [shared, &runtime](CommandCall call) {
    auto enabled = command_argument<bool>(call, "enabled");
    // A bad argument is rejected here, before any work is posted to the blocking pool.
    if (!enabled) return call.resolver.reject(enabled.error());
    asio::post(runtime.blocking_executor(), [shared, enabled = *enabled, resolver = call.resolver] {
      const auto folder = shared->data_folder ? shared->data_folder() : std::nullopt;
      auto stored = cloud_settings::store_cloud_save_settings(folder, availability_of(shared->available), enabled,
                                                              cloud_settings::CloudWakeSignal::instance());
      if (!stored) return resolver.reject(json::Value(stored.error()));
      // The reply is built from what the store returned, not from the argument.
      resolver.resolve(settings_value(*stored));
    });
  });
  all &= d.register_command("cloud_save_network_recovered", [](const CommandCall&) -> CommandAnswer {
    cloud_settings::CloudWakeSignal::instance().wake();
    return json::Value();
  });
  return all;
}

}  // namespace ridod::program
